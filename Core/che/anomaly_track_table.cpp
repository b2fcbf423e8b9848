/*
 * Measures how long a pattern keeps recurring on a component by holding one run per pair under a
 * single lock. Sightings less than 31 s apart extend the run.
 */
#include "Core/che/anomaly_track_table.h"

#include <chrono>

namespace Vantorix::CHE {
namespace {

constexpr auto kPersistenceGap = std::chrono::seconds(31);

}  // namespace

std::int32_t AnomalyTrackTable::Track(const std::string& pattern, const std::string& component, double score,
                                      Clock::SteadyTime now) {
  const std::string key = pattern + "_" + component;
  MutexLock lock(mutex_);
  auto it = tracks_.find(key);
  if (it == tracks_.end()) {
    // Idle runs are swept only when a new key arrives, so a repeated sighting costs just one
    // lookup.
    std::erase_if(tracks_, [&](const auto& entry) { return now - entry.second.last_seen >= kPersistenceGap; });
    tracks_.emplace(key, AnomalyTrack{pattern, component, now, now, 1, score, true});
    return 0;
  }
  AnomalyTrack& track = it->second;
  // Must be taken before last_seen is overwritten, or the gap would always be 0.
  const auto gap = now - track.last_seen;
  track.last_seen = now;
  track.active = true;
  if (gap >= kPersistenceGap) {
    track.first_seen = now;
    track.count = 1;
    track.max_score = score;
    return 0;
  }
  ++track.count;
  if (score > track.max_score) track.max_score = score;
  // Sightings at 0, 20 and 45 s return 0, 20 and 45; one at 76 s starts again at 0.
  return static_cast<std::int32_t>(std::chrono::duration_cast<std::chrono::seconds>(now - track.first_seen).count());
}

std::size_t AnomalyTrackTable::Count() const {
  MutexLock lock(mutex_);
  return tracks_.size();
}

}  // namespace Vantorix::CHE
