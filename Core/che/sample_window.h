#pragma once
// Whether a sample count lies in a closed window [low, high]: the engine
// logs the samples around its 1000th in detail, where the learning phases
// change, and stays quiet elsewhere.

#include <cstdint>

namespace Vantorix::CHE {

inline bool InWindow(std::int64_t value, std::int64_t low, std::int64_t high) { return value >= low && value <= high; }

}  // namespace Vantorix::CHE
