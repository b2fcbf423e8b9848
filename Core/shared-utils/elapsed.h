#pragma once
// Whole milliseconds, cut toward zero: of a duration, between two steady
// readings kept as nanoseconds, and since a steady start point (for timing
// logs, rates and schedules). The one place that turns a duration into a
// count of milliseconds.

#include <chrono>
#include <cstdint>

#include "Core/shared-utils/clock.h"

namespace Vantorix {

template <class Rep, class Period>
constexpr std::int64_t WholeMilliseconds(std::chrono::duration<Rep, Period> d) {
  return static_cast<std::int64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
}

// From one Clock::SteadyNanoseconds reading to a later one.
constexpr std::int64_t MillisecondsBetween(std::int64_t from_ns, std::int64_t to_ns) {
  return WholeMilliseconds(std::chrono::nanoseconds(to_ns - from_ns));
}

inline std::int64_t MillisecondsSince(Clock::SteadyTime start, const Clock& clock = SystemClock()) {
  return WholeMilliseconds(clock.SteadyNow() - start);
}

}  // namespace Vantorix
