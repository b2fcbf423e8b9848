#pragma once
// Moving a manual clock to a second of a case's script, in the engine's
// wall ticks (100 ns since 1601, WallTicks), for the decision suites.

#include <chrono>
#include <cstdint>

#include "Core/che/state_metrics.h"
#include "Core/shared-utils/clock.h"

namespace Vantorix::CHE::testing {

inline constexpr std::int64_t kTicksPerSecond = 10'000'000;

// To `at_s` seconds after start_ticks; a clock already past it stays.
inline void MoveClockTo(ManualClock& clock, std::int64_t start_ticks, std::int64_t at_s) {
  const std::int64_t target = start_ticks + at_s * kTicksPerSecond;
  const std::int64_t now = WallTicks(clock);
  if (target > now) clock.Advance(std::chrono::nanoseconds((target - now) * 100));
}

}  // namespace Vantorix::CHE::testing
