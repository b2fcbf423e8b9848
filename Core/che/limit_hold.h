#pragma once
// How long each resource has stayed past its bottleneck limit without a
// break, on the engine's clock: the "for how long" of a bottleneck's
// evidence. The engine observes the machine's record once per sample; the
// analyses read the hold of the resource they found.
//
// Thread safety: every member locks.

#include <array>
#include <chrono>
#include <mutex>
#include <optional>

#include "Core/che/che_intelligent_analysis.h"
#include "Core/che/state_metrics.h"
#include "Core/shared-utils/clock.h"

namespace Vantorix::CHE {

class LimitHold {
 public:
  // A resource past its limit keeps the time it first was; one back within
  // it forgets it.
  void Observe(const StateMetrics& metrics, Clock::SteadyTime now);
  // 0 for a resource within its limit, for NONE and for a time before the hold.
  std::chrono::seconds Held(BottleneckType type, Clock::SteadyTime now) const;

 private:
  mutable std::mutex mutex_;
  std::array<std::optional<Clock::SteadyTime>, kBottleneckResources> since_{};
};

}  // namespace Vantorix::CHE
