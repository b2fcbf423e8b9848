// The engine's small operations that give detections their identity and
// context before they become proposals: anomaly ids, the engine's alert
// record with its repeat cooldown, the persistence tracker of anomaly
// patterns and the culprit process named in alarm rows and cloud requests.

#include <algorithm>
#include <chrono>
#include <cmath>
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

constexpr std::int64_t kCulpritWindowTicks = 120'000'000;  // 12 s
// A feed of processes older than this names no culprit.
constexpr std::int64_t kCulpritFeedMaxAgeTicks = 600'000'000;  // 60 s
// With the busy processes out of sight, the service itself at 1 % was named
// as the cause of a processor at 87 %: below a twentieth of the machine no
// process is the processor's cause.
constexpr double kCpuCulpritFloor = 5.0;  // percent of the machine's processor
// A quarter of what is in use: a compiler holding 622 MB beside a program
// holding 19,289 MB, or a test program taking 13 % of a processor 95 % busy,
// is a bystander.
constexpr double kCulpritShare = 0.25;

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

bool CHEEngine::IsInAlertCooldown(const EngineAlert& alert) { return alert_cooldowns_.InCooldown(alert); }

std::int32_t CHEEngine::TrackAnomalyPersistence(const std::string& pattern, const std::string& component,
                                                double score) {
  return anomaly_tracks_.Track(pattern, component, score, clock_.SteadyNow());
}

std::size_t CHEEngine::AlertCooldownCount() { return alert_cooldowns_.Count(); }

std::size_t CHEEngine::AnomalyTrackCount() { return anomaly_tracks_.Count(); }

std::string CHEEngine::NormalizeProcessName(const std::string& name) { return Vantorix::NormalizeProcessName(name); }

void CHEEngine::RecordProcessSample(ProcessSample sample) { process_samples_.Record(std::move(sample)); }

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
  // The window ends at the newest feed of processes, not at the clock: on a
  // busy machine the worker judged a saturated disk's batch some seconds
  // after its feed, when the feed had aged out of the window, and named no
  // process in five of ten analyses.
  const std::int64_t now = WallTicks(clock_);
  const std::int64_t newest = process_samples_.NewestTime().value_or(now);
  const std::int64_t end = newest < now - kCulpritFeedMaxAgeTicks ? now : std::min(now, newest);
  const std::int64_t cutoff = end - kCulpritWindowTicks;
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
  // Asked under the store's lock: the samples' lock, then the detector's
  // and the priors'.
  const auto known_names = [this] {
    std::unordered_set<std::string> known;
    if (const std::optional<SystemState> state = DetectorState()) known = priors_.ForState(*state);
    return known;
  };
  const double floor = CulpritFloor(resource, current_metrics_.LastSample(), limit_hold_.Usual(BottleneckType::MEMORY));
  return process_samples_.FindCulprit(figure, cutoff, known_names, floor);
}

double CHEEngine::CulpritFloor(CulpritResource resource, const StateMetrics& sample,
                               const std::optional<UsualBand>& usual_memory) {
  const auto finite_or_zero = [](double v) { return std::isfinite(v) && v > 0.0 ? v : 0.0; };
  switch (resource) {
    case CulpritResource::kCpu:
      return std::max(kCpuCulpritFloor, kCulpritShare * finite_or_zero(sample.cpu_usage));
    case CulpritResource::kMemory: {
      const double used_percent = std::clamp(finite_or_zero(sample.memory_usage), 0.0, 100.0);
      if (!sample.memory_available_mb || used_percent >= 100.0) return 0.0;
      // The machine's memory from what is free of it and the share in use.
      const double total_mb = finite_or_zero(*sample.memory_available_mb) / (1.0 - used_percent / 100.0);
      double share = used_percent;
      if (usual_memory && used_percent > usual_memory->mean) share = used_percent - usual_memory->mean;
      return kCulpritShare * total_mb * share / 100.0;
    }
    case CulpritResource::kDisk:
      return kCulpritShare * (finite_or_zero(sample.disk_read_rate) + finite_or_zero(sample.disk_write_rate));
    case CulpritResource::kNetwork:
    case CulpritResource::kGpu:
    case CulpritResource::kAny:
      break;
  }
  return 0.0;
}

void CHEEngine::EndProcessFeed() { process_samples_.EndFeed(clock_.SteadyNow()); }

std::string CHEEngine::GetTopProcessName(CulpritResource resource) {
  try {
    return FindCulpritProcess(resource);
  } catch (...) {
    return {};
  }
}

}  // namespace Vantorix::CHE
