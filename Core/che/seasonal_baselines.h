#pragma once
// The seasonal temperature baselines (the mean temperature of a component
// per hour of the day and load band, keyed "CPU_h09_b2") with the latest
// processor and graphics loads and temperatures of the state step, from
// which the baselines are folded and the cloud status reads its zone.
//
// The table and the latest readings are guarded by mutex_ together, so a
// reader sees the readings and the baselines of one moment. Any thread may
// call: the worker writes, the cloud status report reads on other threads.

#include <cstddef>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "Core/che/che_report_json.h"
#include "Core/che/engine_records.h"
#include "Core/shared-utils/thread_annotations.h"

namespace Vantorix::CHE {

class SeasonalBaselines {
 public:
  // The state step's latest figures; empty before the first.
  struct Latest {
    std::optional<double> cpu_load, cpu_temp, gpu_load, gpu_temp;
  };

  // "%s_h%02d_b%d" (CPU_h09_b2), at most 63 characters.
  static std::string Key(const char* component, int hour, int band);

  // Sets the stored entries (the restore), replacing those of the same keys.
  void Restore(const std::vector<std::pair<std::string, SeasonalBaseline>>& entries) VX_EXCLUDES(mutex_);
  // Folds one temperature into the key's mean; the entry after it.
  SeasonalBaseline Fold(const std::string& key, double temperature) VX_EXCLUDES(mutex_);
  std::optional<SeasonalBaseline> Find(const std::string& key) const VX_EXCLUDES(mutex_);
  std::size_t Count() const VX_EXCLUDES(mutex_);

  void SetLatest(const Latest& latest) VX_EXCLUDES(mutex_);
  Latest GetLatest() const VX_EXCLUDES(mutex_);

  // The cloud status's zone at this hour: the load band of the latest
  // processor load, the processor's and the graphics' baselines of their
  // bands (0 without one) and their latest temperatures (0 without one).
  CloudStatusView::Seasonal StatusAt(int hour_of_day) const VX_EXCLUDES(mutex_);

 private:
  mutable Mutex mutex_;
  std::unordered_map<std::string, SeasonalBaseline> table_ VX_GUARDED_BY(mutex_);
  Latest latest_ VX_GUARDED_BY(mutex_);
};

}  // namespace Vantorix::CHE
