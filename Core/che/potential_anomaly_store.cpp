/*
 * Holds findings in a bounded queue, dropping recent repeats, and times rule reports in a separate
 * map. LayerKeyFree only reads, so the cooldown starts when the caller marks the key with
 * MarkLayerKey.
 */
#include "Core/che/potential_anomaly_store.h"

#include <algorithm>
#include <chrono>

namespace Vantorix::CHE {
namespace {

constexpr std::int64_t kPotentialRepeatSeconds = 300;
constexpr auto kLayerCooldown = std::chrono::seconds(60);

}  // namespace

void PotentialAnomalyStore::Keep(const PotentialAnomaly& anomaly) {
  MutexLock lock(mutex_);
  // A dropped repeat leaves the kept timestamp alone: of equal findings at 0, 200 and 300 s, the
  // second is dropped and the third kept, since 300 - 0 is not below 300.
  const bool repeat = std::any_of(kept_.begin(), kept_.end(), [&](const auto& kept) {
    return kept.source == anomaly.source && kept.component_type == anomaly.component_type &&
           kept.component_id == anomaly.component_id && kept.description == anomaly.description &&
           anomaly.timestamp - kept.timestamp < kPotentialRepeatSeconds;
  });
  if (!repeat) {
    kept_.push_back(anomaly);
    while (kept_.size() > kMaxKept) kept_.pop_front();
  }
}

std::vector<PotentialAnomaly> PotentialAnomalyStore::All() const {
  MutexLock lock(mutex_);
  return {kept_.begin(), kept_.end()};
}

bool PotentialAnomalyStore::LayerKeyFree(const std::string& key, Clock::SteadyTime now) const {
  MutexLock lock(mutex_);
  const auto it = layer_times_.find(key);
  return it == layer_times_.end() || now - it->second >= kLayerCooldown;
}

void PotentialAnomalyStore::MarkLayerKey(const std::string& key, Clock::SteadyTime now) {
  MutexLock lock(mutex_);
  layer_times_[key] = now;
}

}  // namespace Vantorix::CHE
