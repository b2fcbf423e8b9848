#include "Core/che/che_decision_manager.h"

#include <algorithm>
#include <limits>
#include <utility>

#include "Core/che/state_metrics.h"
#include "Platform/random_id.h"

namespace Vantorix::CHE {
namespace {

// a + seconds, saturated: a producer's lifetime may be any 64-bit figure.
std::int64_t AddSeconds(std::int64_t ticks, std::int64_t seconds) {
  std::int64_t step = 0;
  std::int64_t sum = 0;
  if (__builtin_mul_overflow(seconds, kTicksPerSecond, &step) || __builtin_add_overflow(ticks, step, &sum)) {
    return seconds > 0 ? std::numeric_limits<std::int64_t>::max() : std::numeric_limits<std::int64_t>::min();
  }
  return sum;
}

// The bottleneck window test: passes for every other kind; otherwise the
// share of at-limit samples of the last `seconds` must reach `share`.
bool WindowPasses(const CheDecisionManager::TrackState& track, const ProposedEvent& event, std::int64_t now,
                  std::int64_t seconds, double share) {
  if (event.kind != "bottleneck") return true;
  if (track.bottleneck_window.empty()) return false;
  const std::int64_t since = AddSeconds(now, -seconds);
  int n = 0;
  int k = 0;
  for (const WindowSample& sample : track.bottleneck_window) {
    if (sample.time < since) continue;
    ++n;
    if (sample.at_limit) ++k;
  }
  if (n == 0) return false;
  return static_cast<double>(k) / n >= share;
}

Decision MakeDecision(const CheDecisionManager::TrackState& track, bool approved, DecisionTier tier,
                      std::int64_t cooling_until, bool tier_changed, bool with_id) {
  Decision decision;
  decision.approved = approved;
  decision.tier = tier;
  decision.confidence = track.confidence;
  decision.reason_codes = track.reason_codes;
  decision.cooling_until = cooling_until;
  decision.tier_changed = tier_changed;
  if (with_id) decision.alert_id = track.alert_id;
  return decision;
}

// What a finding is about: the part (a machine-wide one by its type alone,
// whether the producer names it "GLOBAL" or by its type) and whether it is
// the part's health or its load.
std::string ConditionOf(const ProposedEvent& event) {
  const bool whole =
      event.component_id.empty() || event.component_id == "GLOBAL" || event.component_id == event.component_type;
  const bool health = event.kind == "failure_risk" || event.kind == "degradation";
  return event.component_type + ":" + (whole ? std::string() : event.component_id) + (health ? ":health" : ":load");
}

std::string OriginOf(const ProposedEvent& event) { return event.source + "|" + event.kind + "|" + event.component_id; }

}  // namespace

ProposedEvent::ProposedEvent(const Clock& clock) : timestamp(WallTicks(clock)) {}

std::string MakeDecisionKey(const ProposedEvent& event) {
  return event.component_type + ":" + event.component_id + ":" + event.metric_name;
}

std::string GenerateUuidString() {
  const std::string hex = vantorix::platform::RandomHexId();
  std::string id;
  id.reserve(36);
  for (std::size_t i = 0; i < hex.size(); ++i) {
    if (i == 8 || i == 12 || i == 16 || i == 20) id += '-';
    id += hex[i];
  }
  return id;
}

CheDecisionManager::CheDecisionManager(const Clock& clock) : clock_(clock) {}

void CheDecisionManager::SetDbHandler(Database::DbOperationsHandler* handler) {
  MutexLock lock(mutex_);
  db_handler_ = handler;
}

Database::DbOperationsHandler* CheDecisionManager::DbHandler() const {
  MutexLock lock(mutex_);
  return db_handler_;
}

void CheDecisionManager::SetTopProcessSource(TopProcessNameSource source) {
  MutexLock lock(mutex_);
  top_process_source_ = std::move(source);
}

void CheDecisionManager::SetCloudAdviceSource(CloudAdviceSource source) {
  MutexLock lock(mutex_);
  cloud_advice_source_ = std::move(source);
}

std::optional<CheDecisionManager::TrackState> CheDecisionManager::TrackForTesting(const std::string& key) const {
  MutexLock lock(mutex_);
  const auto it = tracks_.find(key);
  if (it == tracks_.end()) return std::nullopt;
  return it->second;
}

Decision CheDecisionManager::SubmitProposal(const ProposedEvent& event) {
  proposals_received_.fetch_add(1);
  const std::int64_t now = WallTicks(clock_);
  MutexLock lock(mutex_);
  ExpireTracks();

  const std::string own_key = MakeDecisionKey(event);
  // One condition, one row: a later finding of a component whose condition
  // is already raised under another key goes on with that track.
  TrackState* existing = ActiveTrackOfCondition(event, own_key);
  auto [it, created] = existing ? std::pair{tracks_.end(), false} : tracks_.try_emplace(own_key);
  TrackState& track = existing ? *existing : it->second;
  if (created) {
    track.first_detected = now;
    track.last_updated = now;
    track.origin = OriginOf(event);
  }
  if (track.high_count == 0 && track.low_count == 0 && track.alert_id.empty()) track.first_detected = now;
  const double c = event.confidence;
  const bool supports = c >= kLowConfidenceBound || event.severity >= kEmergencySeverity;
  // A track back to normal long enough to resolve begins its next episode
  // with the next finding that bears the condition out: a compile's
  // findings a quarter of an hour before a fault are not when the fault
  // was first detected.
  if (supports && track.tier == DecisionTier::none &&
      (track.episode_ended || track.last_supported <= AddSeconds(now, -kQuietResolveSeconds))) {
    track.first_detected = now;
    track.episode_ended = false;
  }
  track.event = event;
  track.last_updated = now;

  if (supports) track.last_supported = now;
  track.confidence = track.confidence == 0.0 ? c : kNewConfidenceWeight * c + kOldConfidenceWeight * track.confidence;

  if (c >= kHighConfidenceBound) {
    ++track.high_count;
    track.low_count = 0;
  } else if (c < kLowConfidenceBound) {
    ++track.low_count;
    track.high_count = 0;
  } else {
    track.high_count = std::max(track.high_count - 1, 0);
    track.low_count = 0;
  }

  for (const std::string& code : event.reason_codes) {
    if (code.empty()) continue;
    if (std::find(track.reason_codes.begin(), track.reason_codes.end(), code) == track.reason_codes.end()) {
      track.reason_codes.push_back(code);
    }
  }

  if (event.kind == "bottleneck") {
    track.bottleneck_window.push_back(
        WindowSample{now, event.reference > 0 && event.value >= kAtLimitFactor * event.reference});
    // A sample exactly 60 s old stays.
    const std::int64_t oldest = AddSeconds(now, -kWindowSeconds);
    while (!track.bottleneck_window.empty() && track.bottleneck_window.front().time < oldest) {
      track.bottleneck_window.pop_front();
    }
  }

  return EvaluateTrack(track, event, now);
}

Decision CheDecisionManager::EvaluateTrack(TrackState& track, const ProposedEvent& event, std::int64_t now) {
  const double c = event.confidence;
  const bool emergency = event.severity >= kEmergencySeverity;
  const bool w30 = WindowPasses(track, event, now, 30, 0.7);
  const bool w60 = WindowPasses(track, event, now, 60, 0.8);
  const bool escalates = track.tier == DecisionTier::early_warning &&
                         (emergency || (track.high_count >= 3 && c >= kAlarmConfidence)) && w60;
  // The cooling keeps a raised condition from flapping back and forth; a
  // warning whose condition has grown into an alarm is no flapping, and
  // holding it back ten minutes would leave the user warned of what has
  // already come.
  if (track.tier != DecisionTier::none && now < track.cooling_until && !escalates) {
    return MakeDecision(track, false, track.tier, track.cooling_until, false, false);
  }

  switch (track.tier) {
    case DecisionTier::none:
      if ((emergency || c >= kAlarmConfidence) && w60) return RaiseAlarm(track, now);
      if (track.high_count >= 2 && c >= kEarlyWarningConfidence && w30) return RaiseEarlyWarning(track, now);
      return MakeDecision(track, false, DecisionTier::none, 0, false, false);
    case DecisionTier::early_warning:
      if (escalates) return RaiseAlarm(track, now);
      if (track.low_count >= 3 && c <= kWarningResolveConfidence) {
        ResolveTrack(track, "confidence_dropped", now);
        return MakeDecision(track, false, DecisionTier::none, track.cooling_until, false, false);
      }
      return MakeDecision(track, true, DecisionTier::early_warning, 0, false, true);
    case DecisionTier::alarm:
      // No step back to early_warning: an alarm ends by resolution or expiry.
      if (track.low_count >= 3 && c <= kAlarmResolveConfidence) {
        ResolveTrack(track, "alarm_resolved", now);
        return MakeDecision(track, false, DecisionTier::none, track.cooling_until, false, true);
      }
      return MakeDecision(track, true, DecisionTier::alarm, 0, false, true);
  }
  return MakeDecision(track, false, track.tier, 0, false, false);
}

Decision CheDecisionManager::RaiseAlarm(TrackState& track, std::int64_t now) {
  return Raise(track, DecisionTier::alarm, now);
}

Decision CheDecisionManager::RaiseEarlyWarning(TrackState& track, std::int64_t now) {
  return Raise(track, DecisionTier::early_warning, now);
}

Decision CheDecisionManager::Raise(TrackState& track, DecisionTier tier, std::int64_t now) {
  track.tier = tier;
  track.high_count = 0;
  track.low_count = 0;
  track.cooling_until = AddSeconds(now, kCoolingSeconds);
  if (track.alert_id.empty()) track.alert_id = GenerateUuidString();
  if (tier == DecisionTier::alarm) {
    PersistAlarm(track);
  } else {
    PersistEarlyWarning(track);
  }
  return MakeDecision(track, true, tier, track.cooling_until, true, true);
}

void CheDecisionManager::ResolveTrack(TrackState& track, const std::string& reason, std::int64_t now) {
  if (track.tier == DecisionTier::none) return;
  track.high_count = 0;
  track.low_count = 0;
  track.cooling_until = AddSeconds(now, kCoolingSeconds);
  PersistResolution(track, reason, track.tier, now);
  track.tier = DecisionTier::none;
  track.reason_codes.clear();
  track.episode_ended = true;
}

CheDecisionManager::TrackState* CheDecisionManager::ActiveTrackOfCondition(const ProposedEvent& event,
                                                                           const std::string& key) {
  const auto own = tracks_.find(key);
  if (own != tracks_.end() && own->second.tier != DecisionTier::none) return nullptr;
  // A weak finding stays on its own key: it must neither wear down nor
  // resolve the raised condition, and alone it cannot raise anything.
  if (event.confidence < kHighConfidenceBound && event.severity < kEmergencySeverity) return nullptr;
  const std::string condition = ConditionOf(event);
  const std::string origin = OriginOf(event);
  for (auto& [other_key, track] : tracks_) {
    if (other_key == key || track.tier == DecisionTier::none) continue;
    // Another way to the same finding: another producer, another path
    // through the engine (kind) or the same part under another name. One
    // producer's findings of different metrics stay tracks of their own.
    if (track.origin != origin && ConditionOf(track.event) == condition) return &track;
  }
  return nullptr;
}

void CheDecisionManager::Sweep() {
  MutexLock lock(mutex_);
  ExpireTracks();
  ResolveQuietTracks(WallTicks(clock_));
}

void CheDecisionManager::ResolveQuietTracks(std::int64_t now) {
  const std::int64_t since = AddSeconds(now, -kQuietResolveSeconds);
  for (auto& [key, track] : tracks_) {
    if (track.tier != DecisionTier::none && track.last_supported <= since)
      ResolveTrack(track, "condition_cleared", now);
  }
}

void CheDecisionManager::ExpireTracks() {
  const std::int64_t t = WallTicks(clock_);
  for (auto it = tracks_.begin(); it != tracks_.end();) {
    TrackState& track = it->second;
    const std::int64_t expiry = track.event.ttl_s > 0 ? AddSeconds(track.event.timestamp, track.event.ttl_s)
                                                      : AddSeconds(track.last_updated, kNoTtlExpirySeconds);
    if (t < expiry) {
      ++it;
      continue;
    }
    if (track.tier != DecisionTier::none) {
      track.high_count = 0;
      track.low_count = 0;
      track.cooling_until = AddSeconds(t, kCoolingSeconds);
      PersistResolution(track, "expired", track.tier, t);
      track.tier = DecisionTier::none;
      track.reason_codes.clear();
    }
    it = tracks_.erase(it);
  }
}

std::vector<AlarmRecord> CheDecisionManager::GetActiveAlarms() const {
  MutexLock lock(mutex_);
  std::vector<AlarmRecord> records;
  for (const auto& [key, track] : tracks_) {
    if (track.tier != DecisionTier::alarm) continue;
    AlarmRecord record;
    record.id = track.alert_id;
    record.proposal_key = key;
    record.event = track.event;
    record.confidence = track.confidence;
    record.first_detected = track.first_detected;
    record.reason_codes = track.reason_codes;
    records.push_back(std::move(record));
  }
  return records;
}

std::vector<EarlyWarningRecord> CheDecisionManager::GetEarlyWarnings() const {
  MutexLock lock(mutex_);
  std::vector<EarlyWarningRecord> records;
  for (const auto& [key, track] : tracks_) {
    if (track.tier != DecisionTier::early_warning) continue;
    EarlyWarningRecord record;
    record.id = track.alert_id;
    record.proposal_key = key;
    record.event = track.event;
    record.confidence = track.confidence;
    record.first_detected = track.first_detected;
    record.last_updated = track.last_updated;
    record.reason_codes = track.reason_codes;
    records.push_back(std::move(record));
  }
  return records;
}

}  // namespace Vantorix::CHE
