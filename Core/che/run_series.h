#pragma once
// How long the periodic runs have kept finding the same thing. The runs come
// every 20 samples, a minute or more apart on a real machine, so a gap-based
// persistence tracker would see each of their findings as new; the runs'
// findings carry instead the time of their unbroken series.
//
// The series' start times are guarded by mutex_. Any thread may call.

#include <cstdint>
#include <string>
#include <unordered_map>

#include "Core/shared-utils/clock.h"
#include "Core/shared-utils/thread_annotations.h"

namespace Vantorix::CHE {

class RunSeries {
 public:
  // Seconds since the runs first found this key (a source or risk and a
  // component) in an unbroken series of runs, 0 at the first sighting; a
  // run that does not find it ends the series. Peek reads without a change.
  std::int32_t Seconds(const std::string& key, bool found, Clock::SteadyTime now) VX_EXCLUDES(mutex_);
  std::int32_t Peek(const std::string& key, Clock::SteadyTime now) const VX_EXCLUDES(mutex_);

 private:
  mutable Mutex mutex_;
  std::unordered_map<std::string, Clock::SteadyTime> started_ VX_GUARDED_BY(mutex_);
};

}  // namespace Vantorix::CHE
