#pragma once
// The engine's running statistics and contextual baselines: one
// ComponentBaseline per stream (prefix_metric, e.g. "CPU_Overall_temperature")
// and one per stream and workload state (stream + "_" + state name).
//
// Both tables are guarded by mutex_, and nothing here calls out while it is
// held except the function given to WithTables. Every method hands back
// copies, so no reference into a table outlives the lock. Any thread may
// call any method: the worker updates, getters and savers read.

#include <cstddef>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "Core/che/engine_records.h"
#include "Core/shared-utils/clock.h"
#include "Core/shared-utils/thread_annotations.h"

namespace Vantorix::CHE {

class BaselineTables {
 public:
  using Table = std::unordered_map<std::string, ComponentBaseline>;

  // The stream's figures before an update.
  struct Before {
    double mean = 0.0;
    double std_dev = 0.0;
  };

  // Folds one value into the stream's running statistics (Welford, minimum,
  // maximum, the newest 100 values) and stamps it with `now`.
  Before Update(const std::string& key, double value, Clock::SteadyTime now) VX_EXCLUDES(mutex_);
  // A long-running stream counts as 1000 samples every 10000, and its
  // spread is capped at twice a positive mean.
  void ApplyLongRunLimits(const std::string& key) VX_EXCLUDES(mutex_);
  // The periodic clean-up: recent values cut back, streams idle for a week
  // dropped (a restored one starts its week now), broken spreads reset.
  void CleanUp(Clock::SteadyTime now) VX_EXCLUDES(mutex_);
  // Folds one value into a contextual baseline (Welford, no minimum or
  // maximum); the baseline after the update.
  ComponentBaseline UpdateContextual(const std::string& key, double value, Clock::SteadyTime now) VX_EXCLUDES(mutex_);

  // The contextual baseline of the stream once it holds more than 30
  // values, else the overall one; a fresh baseline for a stream never seen
  // (the lookup adds no entry).
  ComponentBaseline InContext(const std::string& metric_key, const std::string& context) const VX_EXCLUDES(mutex_);
  // The stream's last n recent values, oldest first, padded with its mean
  // to n values; n zeros for a stream without an entry.
  std::vector<double> RecentSequence(const std::string& key, std::size_t n) const VX_EXCLUDES(mutex_);
  std::optional<ComponentBaseline> Metric(const std::string& key) const VX_EXCLUDES(mutex_);
  std::optional<ComponentBaseline> Contextual(const std::string& key) const VX_EXCLUDES(mutex_);

  // Runs f(running statistics, contextual baselines) under the lock: the
  // restore and the learned-state snapshot. f must not call back in.
  template <typename F>
  auto WithTables(F&& f) VX_EXCLUDES(mutex_) {
    MutexLock lock(mutex_);
    return f(metric_statistics_, contextual_baselines_);
  }
  template <typename F>
  auto WithTables(F&& f) const VX_EXCLUDES(mutex_) {
    MutexLock lock(mutex_);
    return f(static_cast<const Table&>(metric_statistics_), static_cast<const Table&>(contextual_baselines_));
  }

 private:
  mutable Mutex mutex_;
  Table metric_statistics_ VX_GUARDED_BY(mutex_);
  Table contextual_baselines_ VX_GUARDED_BY(mutex_);
};

}  // namespace Vantorix::CHE
