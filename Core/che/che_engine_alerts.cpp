// The engine's small operations that give detections their identity and
// context before they become proposals: anomaly ids, the engine's alert
// record with its repeat cooldown, the persistence tracker of anomaly
// patterns and the culprit process named in alarm rows and cloud requests.

#include <chrono>
#include <exception>
#include <string>
#include <unordered_map>

#include "Core/che/che_engine.h"
#include "Core/che/system_state_detector.h"
#include "Core/shared-utils/config_text.h"
#include "Core/shared-utils/process_name.h"
#include "Platform/random_id.h"

namespace Vantorix::CHE {
namespace {

constexpr std::int64_t kCooldownSeconds = 300;
constexpr std::int64_t kThermalCooldownSeconds = 1800;
constexpr auto kPersistenceGap = std::chrono::seconds(31);
constexpr std::int64_t kCulpritWindowTicks = 120'000'000;  // 12 s
constexpr double kKnownProcessWeight = 0.7;
constexpr std::size_t kMaxProcessSamples = 100;

}  // namespace

std::optional<SystemState> CHEEngine::DetectorState() const {
  const auto detector = state_detector_;
  if (!detector) return std::nullopt;
  return detector->GetCurrentState();
}

SystemState CHEEngine::CurrentState() const { return DetectorState().value_or(SystemState::IDLE); }

std::string CHEEngine::GenerateAnomalyId() {
  // 64 of the 128 kernel-random bits: ids do not repeat across restarts.
  return "CHE_" + vantorix::platform::RandomHexId().substr(0, 16);
}

CHEEngine::EngineAlert CHEEngine::BuildEngineAlert(const AnomalyReport& report) const {
  EngineAlert alert;
  alert.id = report.anomaly_id;
  alert.component_type = report.component_type;
  alert.component_id = report.component_id;
  alert.signals = report.signals;
  alert.level = report.confidence > 0.95 ? 4 : report.confidence > 0.8 ? 3 : report.confidence > 0.6 ? 2 : 1;
  alert.title = "CHE: " + report.description;
  alert.description = report.description;
  alert.recommendation = report.recommendation;
  alert.confidence = report.confidence;
  alert.recommendations = report.recommendations;
  alert.affected_components = {report.component_id};
  alert.critical = report.confidence > 0.8;
  alert.acknowledged = false;
  alert.timestamp = report.timestamp;
  alert.state = StateToString(DetectorState().value_or(SystemState::IDLE));
  return alert;
}

bool CHEEngine::IsInAlertCooldown(const EngineAlert& alert) {
  // The condition, not its text: titles carry the measured value, so a key
  // made of them would let every repeat of one condition through.
  const std::string key = alert.component_type + "_" + alert.component_id + "_" +
                          (alert.signals.empty() ? std::string("anomaly_score") : alert.signals.front()) + "_" +
                          alert.state;
  const bool thermal =
      alert.title.find("Temperature") != std::string::npos || alert.title.find("Thermal") != std::string::npos;
  const std::int64_t window = thermal ? kThermalCooldownSeconds : kCooldownSeconds;

  std::lock_guard lock(alert_history_mutex_);
  const auto it = last_alert_times_.find(key);
  if (it != last_alert_times_.end() && alert.timestamp - it->second.time < window) return true;
  if (it == last_alert_times_.end()) {
    std::erase_if(last_alert_times_,
                  [&](const auto& entry) { return alert.timestamp - entry.second.time >= entry.second.window_s; });
  }
  last_alert_times_[key] = CooldownEntry{alert.timestamp, window};
  return false;
}

std::int32_t CHEEngine::TrackAnomalyPersistence(const std::string& pattern, const std::string& component,
                                                double score) {
  const std::string key = pattern + "_" + component;
  const Clock::SteadyTime now = clock_.SteadyNow();
  std::lock_guard lock(anomaly_tracks_mutex_);
  auto it = anomaly_tracks_.find(key);
  if (it == anomaly_tracks_.end()) {
    std::erase_if(anomaly_tracks_, [&](const auto& entry) { return now - entry.second.last_seen >= kPersistenceGap; });
    anomaly_tracks_.emplace(key, AnomalyTrack{pattern, component, now, now, 1, score, true});
    return 0;
  }
  AnomalyTrack& track = it->second;
  const auto gap = now - track.last_seen;
  track.last_seen = now;
  track.active = true;
  if (gap >= kPersistenceGap) {
    track.first_seen = now;
    track.count = 1;
    track.max_score = score;
    return 0;
  }
  ++track.count;
  if (score > track.max_score) track.max_score = score;
  return static_cast<std::int32_t>(std::chrono::duration_cast<std::chrono::seconds>(now - track.first_seen).count());
}

std::size_t CHEEngine::AlertCooldownCount() {
  std::lock_guard lock(alert_history_mutex_);
  return last_alert_times_.size();
}

std::size_t CHEEngine::AnomalyTrackCount() {
  std::lock_guard lock(anomaly_tracks_mutex_);
  return anomaly_tracks_.size();
}

std::string CHEEngine::NormalizeProcessName(const std::string& name) { return Vantorix::NormalizeProcessName(name); }

void CHEEngine::RecordProcessSample(ProcessSample sample) {
  std::lock_guard lock(process_mutex_);
  process_loads_.Add(
      NormalizeProcessName(sample.process_name),
      ProcessLoad{sample.cpu_percent, sample.memory, sample.disk_rate, sample.network_rate, sample.gpu_percent});
  recent_processes_.push_back(std::move(sample));
  while (recent_processes_.size() > kMaxProcessSamples) recent_processes_.pop_front();
}

CHEEngine::CulpritResource CHEEngine::CulpritResourceOf(const std::string& component_type,
                                                        const std::string& metric_name) {
  const std::string a = ToLowerAscii(component_type);
  const std::string m = ToLowerAscii(metric_name);
  const auto has = [](const std::string& text, const char* part) { return text.find(part) != std::string::npos; };
  if (has(a, "cpu")) return CulpritResource::kCpu;
  if (has(a, "memory")) return CulpritResource::kMemory;
  if (has(a, "gpu")) return CulpritResource::kGpu;
  if (has(a, "disk")) return CulpritResource::kDisk;
  if (has(a, "network")) return CulpritResource::kNetwork;
  if (has(m, "cpu")) return CulpritResource::kCpu;
  if (has(m, "mem")) return CulpritResource::kMemory;
  if (has(m, "gpu")) return CulpritResource::kGpu;
  if (has(m, "disk")) return CulpritResource::kDisk;
  if (has(m, "network")) return CulpritResource::kNetwork;
  return CulpritResource::kAny;
}

std::string CHEEngine::FindCulpritProcess(CulpritResource resource) {
  std::lock_guard lock(process_mutex_);
  if (recent_processes_.empty()) return {};
  const std::int64_t cutoff = WallTicks(clock_) - kCulpritWindowTicks;
  const auto figure = [resource](const ProcessLoad& l) {
    switch (resource) {
      case CulpritResource::kCpu:
        return l.cpu;
      case CulpritResource::kMemory:
        return l.memory;
      case CulpritResource::kDisk:
        return l.disk;
      case CulpritResource::kNetwork:
        return l.network;
      case CulpritResource::kGpu:
        return l.gpu;
      case CulpritResource::kAny:
        break;
    }
    return l.memory / 100.0 + l.cpu + l.disk + l.network + 0.5 * l.gpu;
  };
  const auto load = [&figure](const ProcessSample& sample) {
    return figure(
        ProcessLoad{sample.cpu_percent, sample.memory, sample.disk_rate, sample.network_rate, sample.gpu_percent});
  };

  // A program of many processes (workers of one name) loads the machine
  // with all of them at once: its figure at one sampling time is their sum.
  struct Candidate {
    double score = 0.0;
    std::unordered_set<std::int64_t> times;
    std::string display_name;
  };
  std::unordered_map<std::string, Candidate> candidates;
  for (const ProcessSample& sample : recent_processes_) {
    if (sample.time <= cutoff) continue;
    const std::string lower = ToLowerAscii(sample.process_name);
    if (lower == "system idle process" || lower == "system interrupts" || lower == "idle") continue;
    Candidate& candidate = candidates[NormalizeProcessName(sample.process_name)];
    candidate.score += load(sample);
    candidate.times.insert(sample.time);
    candidate.display_name = sample.process_name;
  }

  std::unordered_set<std::string> known;
  if (const std::optional<SystemState> state = DetectorState()) known = priors_.ForState(*state);

  // The change a name made: what it took lately above what it usually
  // takes; a name not learnt yet has only its load to show.
  const auto rank = [&](bool by_change) {
    std::string culprit;
    double best = 0.0;
    for (const auto& [key, candidate] : candidates) {
      double figure_now = candidate.score / static_cast<double>(candidate.times.size());
      // A name that takes nothing now is no culprit, whatever it took before.
      if (!(figure_now > 0.0)) continue;
      if (by_change) {
        if (const auto learnt = process_loads_.Find(key)) figure_now = figure(learnt->recent) - figure(learnt->usual);
      }
      if (!known.empty() && known.count(key) != 0) figure_now *= kKnownProcessWeight;
      if (figure_now > best) {
        best = figure_now;
        culprit = candidate.display_name;
      }
    }
    return culprit;
  };
  std::string culprit = rank(true);
  return culprit.empty() ? rank(false) : culprit;
}

void CHEEngine::EndProcessFeed() {
  std::lock_guard lock(process_mutex_);
  process_loads_.EndFeed(clock_.SteadyNow());
}

std::string CHEEngine::GetTopProcessName(CulpritResource resource) {
  try {
    return FindCulpritProcess(resource);
  } catch (...) {
    return {};
  }
}

}  // namespace Vantorix::CHE
