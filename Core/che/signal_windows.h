#pragma once
// The recent deviations of each component type over the last 11 seconds,
// which tell a lone spike from a sustained multi-signal finding.
//
// The windows are guarded by mutex_. Any thread may call; the worker does.

#include <string>
#include <unordered_map>
#include <vector>

#include "Core/che/engine_records.h"
#include "Core/shared-utils/clock.h"
#include "Core/shared-utils/thread_annotations.h"

namespace Vantorix::CHE {

class SignalWindows {
 public:
  // Adds the deviation at `now` to the component type's 11-second window:
  // true for a lone entry above 5 or a window whose mean is above 2.5.
  bool AddAndJudge(const std::string& component_type, double deviation, Clock::SteadyTime now) VX_EXCLUDES(mutex_);

 private:
  Mutex mutex_;
  std::unordered_map<std::string, std::vector<SignalWindowEntry>> windows_ VX_GUARDED_BY(mutex_);
};

}  // namespace Vantorix::CHE
