#include "Core/che/process_sample_store.h"

#include "Core/shared-utils/config_text.h"
#include "Core/shared-utils/process_name.h"

namespace Vantorix::CHE {
namespace {

constexpr double kKnownProcessWeight = 0.7;

}  // namespace

void ProcessSampleStore::Record(ProcessSample sample) {
  MutexLock lock(mutex_);
  loads_.Add(NormalizeProcessName(sample.process_name),
             ProcessLoad{sample.cpu_percent, sample.memory, sample.disk_rate, sample.network_rate, sample.gpu_percent});
  samples_.push_back(std::move(sample));
  while (samples_.size() > kMaxSamples) samples_.pop_front();
}

void ProcessSampleStore::EndFeed(Clock::SteadyTime now) {
  MutexLock lock(mutex_);
  loads_.EndFeed(now);
  feed_time_.reset();
}

std::int64_t ProcessSampleStore::FeedTime(std::int64_t now) {
  MutexLock lock(mutex_);
  if (!feed_time_) feed_time_ = now;
  return *feed_time_;
}

std::string ProcessSampleStore::FindCulprit(const std::function<double(const ProcessLoad&)>& figure,
                                            std::int64_t cutoff,
                                            const std::function<std::unordered_set<std::string>()>& known_names,
                                            double floor) const {
  MutexLock lock(mutex_);
  if (samples_.empty()) return {};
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
  for (const ProcessSample& sample : samples_) {
    if (sample.time <= cutoff) continue;
    const std::string lower = ToLowerAscii(sample.process_name);
    if (lower == "system idle process" || lower == "system interrupts" || lower == "idle") continue;
    Candidate& candidate = candidates[NormalizeProcessName(sample.process_name)];
    candidate.score += load(sample);
    candidate.times.insert(sample.time);
    candidate.display_name = sample.process_name;
  }

  const std::unordered_set<std::string> known = known_names();

  // The change a name made: what it took lately above what it usually
  // takes; a name not learnt yet has only its load to show.
  const auto rank = [&](bool by_change) {
    mutex_.AssertHeld();
    std::string culprit;
    double best = 0.0;
    for (const auto& [key, candidate] : candidates) {
      double figure_now = candidate.score / static_cast<double>(candidate.times.size());
      // A name that takes nothing now, or too little to drive the finding,
      // is no culprit, whatever it took before.
      if (!(figure_now > 0.0) || figure_now < floor) continue;
      if (by_change) {
        if (const auto learnt = loads_.Find(key)) figure_now = figure(learnt->recent) - figure(learnt->usual);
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

std::optional<std::int64_t> ProcessSampleStore::NewestTime() const {
  MutexLock lock(mutex_);
  std::optional<std::int64_t> newest;
  for (const ProcessSample& sample : samples_) {
    if (!newest || sample.time > *newest) newest = sample.time;
  }
  return newest;
}

std::unordered_map<std::string, std::pair<double, int>> ProcessSampleStore::GpuUse(std::int64_t since) const {
  std::unordered_map<std::string, std::pair<double, int>> gpu;
  MutexLock lock(mutex_);
  for (const ProcessSample& sample : samples_) {
    if (sample.time <= since || !(sample.gpu_percent > 0.0)) continue;
    auto& [sum, count] = gpu[NormalizeProcessName(sample.process_name)];
    sum += sample.gpu_percent;
    ++count;
  }
  return gpu;
}

}  // namespace Vantorix::CHE
