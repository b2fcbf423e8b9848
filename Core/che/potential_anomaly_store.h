#pragma once
// The engine's kept potential anomalies (the weaker findings the alert
// pipeline validates), newest last and at most 500, with the threshold
// rules' last report time per rule key.
//
// Both are guarded by mutex_; readers get copies. Any thread may call any
// method: the worker and the SMART thread keep findings, the views list them.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>
#include <unordered_map>
#include <vector>

#include "Core/che/engine_records.h"
#include "Core/shared-utils/clock.h"
#include "Core/shared-utils/thread_annotations.h"

namespace Vantorix::CHE {

class PotentialAnomalyStore {
 public:
  static constexpr std::size_t kMaxKept = 500;

  // Keeps the finding unless the same source, component and description was
  // kept less than 300 s (by the findings' timestamps) before it.
  void Keep(const PotentialAnomaly& anomaly) VX_EXCLUDES(mutex_);
  // The kept findings, oldest first.
  std::vector<PotentialAnomaly> All() const VX_EXCLUDES(mutex_);

  // True when the rule's key is free (no report within 60 s of `now`).
  bool LayerKeyFree(const std::string& key, Clock::SteadyTime now) const VX_EXCLUDES(mutex_);
  void MarkLayerKey(const std::string& key, Clock::SteadyTime now) VX_EXCLUDES(mutex_);

 private:
  mutable Mutex mutex_;
  std::deque<PotentialAnomaly> kept_ VX_GUARDED_BY(mutex_);
  std::unordered_map<std::string, Clock::SteadyTime> layer_times_ VX_GUARDED_BY(mutex_);
};

}  // namespace Vantorix::CHE
