#include "Core/che/limit_hold.h"

#include <algorithm>
#include <cmath>

namespace Vantorix::CHE {
namespace {

// The slot of a resource: BottleneckType CPU (1) to NETWORK (5).
std::optional<std::size_t> SlotOf(BottleneckType type) {
  const auto value = static_cast<std::int32_t>(type);
  if (value < 1 || value > static_cast<std::int32_t>(kBottleneckResources)) return std::nullopt;
  return static_cast<std::size_t>(value - 1);
}

}  // namespace

void LimitHold::Observe(const StateMetrics& metrics, Clock::SteadyTime now) {
  std::lock_guard lock(mutex_);
  for (std::size_t slot = 0; slot < kBottleneckResources; ++slot) {
    const auto type = static_cast<BottleneckType>(slot + 1);
    Band& band = bands_[slot];
    const double figure = BottleneckFigure(metrics, type);
    if (!PastBottleneckLimit(metrics, type) && !PastUsualBand(type, figure, UsualLocked(slot))) {
      since_[slot].reset();
      culprits_[slot].clear();
      if (!std::isfinite(figure)) continue;
      band.waiting.push_back(figure);
      if (band.waiting.size() <= kBandDelay) continue;
      const double entering = band.waiting.front();
      band.waiting.pop_front();
      // Welford's mean and variance until the window is full, then the same
      // steps with a fixed weight: an exponentially weighted band.
      band.count = std::min(band.count + 1, kBandWindow);
      const double weight = 1.0 / band.count;
      const double delta = entering - band.mean;
      band.mean += weight * delta;
      band.variance = (1.0 - weight) * (band.variance + weight * delta * delta);
    } else {
      band.waiting.clear();
      if (!since_[slot]) since_[slot] = now;
    }
  }
}

std::chrono::seconds LimitHold::HeldLocked(std::size_t slot, Clock::SteadyTime now) const {
  const auto& since = since_[slot];
  if (!since || now < *since) return std::chrono::seconds{0};
  return std::chrono::duration_cast<std::chrono::seconds>(now - *since);
}

std::chrono::seconds LimitHold::Held(BottleneckType type, Clock::SteadyTime now) const {
  const auto slot = SlotOf(type);
  if (!slot) return std::chrono::seconds{0};
  std::lock_guard lock(mutex_);
  return HeldLocked(*slot, now);
}

std::optional<UsualBand> LimitHold::UsualLocked(std::size_t slot) const {
  const Band& band = bands_[slot];
  if (band.count < kMinBandSamples) return std::nullopt;
  return UsualBand{band.mean, std::sqrt(std::max(band.variance, 0.0)), band.count};
}

std::optional<UsualBand> LimitHold::Usual(BottleneckType type) const {
  const auto slot = SlotOf(type);
  if (!slot) return std::nullopt;
  std::lock_guard lock(mutex_);
  return UsualLocked(*slot);
}

std::chrono::seconds LimitHold::HeldBy(BottleneckType type, const std::string& culprit, Clock::SteadyTime now,
                                       bool record) {
  const auto slot = SlotOf(type);
  if (!slot) return std::chrono::seconds{0};
  std::lock_guard lock(mutex_);
  const std::chrono::seconds resource = HeldLocked(*slot, now);
  auto& kept = culprits_[*slot];
  auto found = std::find_if(kept.begin(), kept.end(), [&](const Culprit& c) { return c.name == culprit; });
  // Only a resource past its limit has a culprit to keep.
  if (!record || !since_[*slot]) {
    if (found == kept.end() || found->analyses_led > kMaxAnalysesLed || now < found->since) {
      return std::chrono::seconds{0};
    }
    return std::min(resource, std::chrono::duration_cast<std::chrono::seconds>(now - found->since));
  }
  for (Culprit& other : kept) {
    if (other.name != culprit) ++other.analyses_led;
  }
  if (found == kept.end()) {
    if (kept.size() >= kMaxCulprits) {
      kept.erase(std::min_element(kept.begin(), kept.end(),
                                  [](const Culprit& a, const Culprit& b) { return a.last_found < b.last_found; }));
    }
    kept.push_back(Culprit{culprit, now, now, 0});
    return std::chrono::seconds{0};
  }
  if (found->analyses_led > kMaxAnalysesLed) found->since = now;
  found->analyses_led = 0;
  found->last_found = std::max(found->last_found, now);
  if (now < found->since) return std::chrono::seconds{0};
  return std::min(resource, std::chrono::duration_cast<std::chrono::seconds>(now - found->since));
}

}  // namespace Vantorix::CHE
