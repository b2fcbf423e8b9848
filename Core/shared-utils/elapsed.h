#pragma once
// Whole milliseconds on the steady clock since a start point (for timing logs
// and schedules).

#include <chrono>
#include <cstdint>

namespace Vantorix {

inline std::int64_t MillisecondsSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace Vantorix
