/*
 * Turns a stream of resource figures into two records per resource: a hold (first and newest
 * reading of an unbroken finding) and a slowly learnt usual band. Observe judges each figure
 * against the limit and the band, then lets Learn queue it, then extends, restarts or drops the
 * hold. Held and Usual only read these records, under the same mutex.
 */
#include "Core/che/limit_hold.h"

#include <algorithm>
#include <cmath>

#include "Core/che/metric_names.h"

namespace Vantorix::CHE {
namespace {

// The slot of a resource: BottleneckType CPU (1) to NETWORK (5).
std::optional<std::size_t> SlotOf(BottleneckType type) {
  const auto value = static_cast<std::int32_t>(type);
  if (value < 1 || value > static_cast<std::int32_t>(kBottleneckResources)) return std::nullopt;
  return static_cast<std::size_t>(value - 1);
}

}  // namespace

ResourceReadings EveryResourceRead() {
  ResourceReadings read;
  read.set();
  // Bit 0 stands for NONE and has no slot: slot s is read from bit s + 1.
  read.reset(0);
  return read;
}

BottleneckType ResourceOfRow(std::string_view component_type) {
  namespace N = MetricNames;
  if (component_type == N::kCpu) return BottleneckType::CPU;
  if (component_type == N::kMemory) return BottleneckType::MEMORY;
  if (component_type == N::kGpu) return BottleneckType::GPU;
  if (component_type == N::kDisk) return BottleneckType::DISK;
  if (component_type == N::kNetwork) return BottleneckType::NETWORK;
  return BottleneckType::NONE;
}

void LimitHold::Observe(const StateMetrics& metrics, Clock::SteadyTime now) {
  Observe(metrics, EveryResourceRead(), now);
}

void LimitHold::Observe(const StateMetrics& metrics, const ResourceReadings& read, Clock::SteadyTime now) {
  MutexLock lock(mutex_);
  for (std::size_t slot = 0; slot < kBottleneckResources; ++slot) {
    if (!read.test(slot + 1)) continue;
    const auto type = static_cast<BottleneckType>(slot + 1);
    Band& band = bands_[slot];
    std::optional<Hold>& hold = holds_[slot];
    const double figure = BottleneckFigure(metrics, type);
    const bool past_limit = PastBottleneckLimit(metrics, type);
    // Judged before Learn runs, so a figure cannot shift the band it is measured against.
    const bool finding = past_limit || PastUsualBand(type, figure, UsualLocked(slot));
    if (past_limit) {
      // Drops the figures still waiting, up to six, which are the rise toward the limit; later
      // figures queue from the start again.
      band.waiting.clear();
    } else if (std::isfinite(figure)) {
      Learn(slot, figure);
    }
    if (!finding) {
      hold.reset();
      continue;
    }
    // A gap of exactly 20 s still continues the hold. Readings at 0, 5 and 10 s hold 10 s; one at
    // 31 s starts a new hold of 0 s.
    if (hold && (now < hold->newest || now - hold->newest > kMaxReadingGap)) hold.reset();
    if (!hold) hold = Hold{now, now};
    hold->newest = now;
  }
}

void LimitHold::Learn(std::size_t slot, double figure) {
  Band& band = bands_[slot];
  band.waiting.push_back(figure);
  // The seventh queued figure releases the first, so the 20 figures a band needs take at least 26
  // readings.
  if (band.waiting.size() <= kBandDelay) return;
  const double entering = band.waiting.front();
  band.waiting.pop_front();
  // Welford's mean and variance while the band is being established, then
  // an exponentially weighted band of a fixed weight.
  const std::optional<UsualBand> usual = UsualLocked(slot);
  band.count = std::min(band.count + 1, kBandWindow);
  if (usual && entering > usual->Top()) {
    // Counted in the spread, a climb's steps would widen the band until it
    // covers the climb; only its level moves, over hours.
    band.mean += (entering - band.mean) / kSlowBandWindow;
    return;
  }
  // Figures 10 then 20 get weights 1 and 1/2: mean 15, variance 0.5 * (0 + 0.5 * 100) = 25. From
  // the 21st figure on the weight is 1/720.
  const double weight = usual ? 1.0 / kBandWindow : 1.0 / band.count;
  const double delta = entering - band.mean;
  band.mean += weight * delta;
  band.variance = (1.0 - weight) * (band.variance + weight * delta * delta);
}

std::chrono::seconds LimitHold::Held(BottleneckType type, Clock::SteadyTime now) const {
  const auto slot = SlotOf(type);
  if (!slot) return std::chrono::seconds{0};
  MutexLock lock(mutex_);
  const std::optional<Hold>& hold = holds_[*slot];
  // A stale hold is only reported as 0 here; the next Observe that reads the resource replaces or
  // drops it.
  if (!hold || now < hold->newest || now - hold->newest > kMaxReadingGap) return std::chrono::seconds{0};
  return std::chrono::duration_cast<std::chrono::seconds>(hold->newest - hold->since);
}

std::optional<UsualBand> LimitHold::UsualLocked(std::size_t slot) const {
  const Band& band = bands_[slot];
  if (band.count < kMinBandSamples) return std::nullopt;
  return UsualBand{band.mean, std::sqrt(std::max(band.variance, 0.0)), band.count};
}

std::optional<UsualBand> LimitHold::Usual(BottleneckType type) const {
  const auto slot = SlotOf(type);
  if (!slot) return std::nullopt;
  MutexLock lock(mutex_);
  return UsualLocked(*slot);
}

}  // namespace Vantorix::CHE
