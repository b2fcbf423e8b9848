/*
 * A key's start time stays in the map while runs keep finding it, and its age is the result; a
 * miss erases it, so the next sighting starts again at 0.
 */
#include "Core/che/run_series.h"

#include <algorithm>
#include <chrono>
#include <limits>

namespace Vantorix::CHE {
namespace {

std::int32_t SecondsSince(Clock::SteadyTime start, Clock::SteadyTime now) {
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(now - start).count();
  // Clamped before narrowing, so a `now` before the start gives 0 and a huge span stays within 32
  // bits.
  return static_cast<std::int32_t>(std::clamp<std::int64_t>(seconds, 0, std::numeric_limits<std::int32_t>::max()));
}

}  // namespace

std::int32_t RunSeries::Seconds(const std::string& key, bool found, Clock::SteadyTime now) {
  MutexLock lock(mutex_);
  if (!found) {
    started_.erase(key);
    return 0;
  }
  const auto [it, created] = started_.try_emplace(key, now);
  return created ? 0 : SecondsSince(it->second, now);
}

std::int32_t RunSeries::Peek(const std::string& key, Clock::SteadyTime now) const {
  MutexLock lock(mutex_);
  const auto it = started_.find(key);
  return it == started_.end() ? 0 : SecondsSince(it->second, now);
}

}  // namespace Vantorix::CHE
