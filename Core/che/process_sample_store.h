#pragma once
// The collector's per-process samples the culprit search reads: the newest
// 100, with what each process name usually takes (ProcessLoadBaselines),
// learnt from the same samples.
//
// Both are guarded by mutex_. Any thread may call: the collector records on
// its thread, the culprit search runs for the decision manager's rows and
// the signature export reads the GPU means. Lock order: the decision
// manager's mutex, then mutex_, then whatever the culprit search's known
// names take (the state detector's and the known-process priors' locks).

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "Core/che/engine_records.h"
#include "Core/che/process_load_baselines.h"
#include "Core/shared-utils/clock.h"
#include "Core/shared-utils/thread_annotations.h"

namespace Vantorix::CHE {

class ProcessSampleStore {
 public:
  static constexpr std::size_t kMaxSamples = 100;

  // Keeps the sample (the newest kMaxSamples) and its load for the name's
  // learnt figures.
  void Record(ProcessSample sample) VX_EXCLUDES(mutex_);
  // The collector's feed of processes is complete: its loads are learnt.
  void EndFeed(Clock::SteadyTime now) VX_EXCLUDES(mutex_);
  // The sampling time of the feed under way: `now` at its first process,
  // kept until EndFeed. Every process of one feed is one sampling time, so
  // the workers of one program add up (read one by one from the clock,
  // fifteen shell loops of 6 % each were fifteen times of 6 %).
  std::int64_t FeedTime(std::int64_t now) VX_EXCLUDES(mutex_);

  // The process of the samples newer than `cutoff` (100-ns ticks) whose
  // figure rose most above what its name usually takes (before any feed was
  // learnt, its figure itself), averaged over the sampling times, the
  // processes of one name at one time added up; the names `known_names`
  // gives (asked under mutex_, only when there are samples) weighed at 0.7.
  // When no name raised its figure, the one with the highest. A name whose
  // figure now is below `floor` is no culprit. Its name as last seen, or
  // empty.
  std::string FindCulprit(const std::function<double(const ProcessLoad&)>& figure, std::int64_t cutoff,
                          const std::function<std::unordered_set<std::string>()>& known_names, double floor = 0.0) const
      VX_EXCLUDES(mutex_);

  // The time of the newest sample (100-ns ticks); empty without samples.
  std::optional<std::int64_t> NewestTime() const VX_EXCLUDES(mutex_);

  // Per normalised process name, the sum and count of its GPU use above 0
  // in the samples newer than `since` (100-ns ticks).
  std::unordered_map<std::string, std::pair<double, int>> GpuUse(std::int64_t since) const VX_EXCLUDES(mutex_);

 private:
  mutable Mutex mutex_;
  std::deque<ProcessSample> samples_ VX_GUARDED_BY(mutex_);
  ProcessLoadBaselines loads_ VX_GUARDED_BY(mutex_);
  std::optional<std::int64_t> feed_time_ VX_GUARDED_BY(mutex_);
};

}  // namespace Vantorix::CHE
