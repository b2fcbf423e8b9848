// How long the periodic runs have kept finding the same thing. The runs come
// every 20 samples, a minute or more apart on a real machine, so a gap-based
// persistence tracker would see each of their findings as new; the runs'
// findings carry instead the time of their unbroken series.

#include <algorithm>
#include <chrono>
#include <limits>

#include "Core/che/che_engine.h"

namespace Vantorix::CHE {
namespace {

std::int32_t SecondsSince(Clock::SteadyTime start, Clock::SteadyTime now) {
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(now - start).count();
  return static_cast<std::int32_t>(std::clamp<std::int64_t>(seconds, 0, std::numeric_limits<std::int32_t>::max()));
}

}  // namespace

std::int32_t CHEEngine::RunSeriesSeconds(const std::string& key, bool found) {
  const Clock::SteadyTime now = clock_.SteadyNow();
  std::lock_guard lock(run_series_mutex_);
  if (!found) {
    run_series_.erase(key);
    return 0;
  }
  const auto [it, created] = run_series_.try_emplace(key, now);
  return created ? 0 : SecondsSince(it->second, now);
}

std::int32_t CHEEngine::PeekRunSeriesSeconds(const std::string& key) const {
  const Clock::SteadyTime now = clock_.SteadyNow();
  std::lock_guard lock(run_series_mutex_);
  const auto it = run_series_.find(key);
  return it == run_series_.end() ? 0 : SecondsSince(it->second, now);
}

}  // namespace Vantorix::CHE
