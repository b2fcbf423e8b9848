#pragma once
// How long each anomaly pattern of a component has lasted: one run per
// pattern and component, on the engine's steady clock.
//
// The runs are guarded by mutex_. Any thread may call: the worker, the SMART
// thread and the alert gate track findings.

#include <cstddef>
#include <cstdint>
#include <string>
#include <unordered_map>

#include "Core/che/engine_records.h"
#include "Core/shared-utils/clock.h"
#include "Core/shared-utils/thread_annotations.h"

namespace Vantorix::CHE {

class AnomalyTrackTable {
 public:
  // Seconds the pattern of this component has lasted at `now`: a new key or
  // a sighting 31 s or more after the previous one starts again at 0. Runs
  // idle that long are dropped when a new key comes.
  std::int32_t Track(const std::string& pattern, const std::string& component, double score, Clock::SteadyTime now)
      VX_EXCLUDES(mutex_);
  // How many runs are kept.
  std::size_t Count() const VX_EXCLUDES(mutex_);

 private:
  mutable Mutex mutex_;
  std::unordered_map<std::string, AnomalyTrack> tracks_ VX_GUARDED_BY(mutex_);
};

}  // namespace Vantorix::CHE
