#pragma once
// The records that travel between the engine's detectors and the decision
// manager, and the decision manager itself.
//
// A detector never raises an alert itself: it fills a ProposedEvent and
// submits it. The manager keeps one track per proposal key (MakeDecisionKey),
// smooths its confidence, counts high and low proposals and moves the track
// between the tiers none, early_warning and alarm with hysteresis: rising and
// falling need different evidence, every transition starts a 600 s cooling
// period that holds the track in its tier (all but a warning's rise to an
// alarm), and a bottleneck must also have been at its limit for most of the
// recent window. A rise upserts the track's alerts row, a resolution or an
// expiry marks it resolved (che_decision_persistence.cpp).
//
// One condition has one row: a strong finding of a part whose condition
// another producer has already raised goes on with that track, and the
// engine's sweep resolves a raised track whose findings have stopped.
//
// Time points are 100-nanosecond ticks since 1970-01-01 UTC of the manager's
// clock (its wall reading). Severity: 0 info, 1 warning, 2 critical, 3 (or
// more) emergency.
//
// Thread safety: every member may be called from any thread. One mutex
// serialises submissions and the getters; a submission holds it through its
// database writes and its cloud advice request. Lock order: this mutex, then
// whatever the top-process source takes (the engine's process mutex), then the
// database facade's locks.

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "Core/shared-utils/clock.h"
#include "Core/shared-utils/thread_annotations.h"

namespace Vantorix::Database {
class DbOperationsHandler;
struct Alert;
}  // namespace Vantorix::Database

namespace Vantorix::CHE {

struct ExplanationInput;

enum class DecisionTier : std::int32_t {
  none = 0,
  early_warning = 1,
  alarm = 2,
};

// One detection offered for approval.
struct ProposedEvent {
  explicit ProposedEvent(const Clock& clock = SystemClock());

  std::string kind;            // "che_anomaly", "bottleneck", "failure_risk"
  std::string component_type;  // "CPU", "GPU", "Memory", "System"
  std::string component_id;    // "GLOBAL" or an instance name
  std::string metric_name;     // the proposal key's last part
  std::string units;           // of value and reference
  double value = 0.0;
  double reference = 0.0;   // the threshold the value is compared with
  double confidence = 0.0;  // 0 to 1
  std::int32_t severity = 0;
  std::string summary;  // becomes the alert title
  std::string evidence;
  std::vector<std::string> reason_codes;
  std::string source;          // producer tag, "CHE"
  std::int64_t timestamp = 0;  // when detected; now by default
  std::int64_t ttl_s = 600;    // lifetime; 0 or less: none of its own
};

// component_type:component_id:metric_name, the key of the proposal's track.
// Nothing splits it again: an id may hold colons of its own.
std::string MakeDecisionKey(const ProposedEvent& event);

// A new random id: 32 lower-case hexadecimal digits from the kernel's random
// source, laid out 8-4-4-4-12 with "-" between the groups (no version bits).
std::string GenerateUuidString();

// The manager's answer; a value-initialised Decision is "not approved".
struct Decision {
  bool approved = false;
  DecisionTier tier = DecisionTier::none;
  double confidence = 0.0;
  std::vector<std::string> reason_codes;
  std::int64_t cooling_until = 0;
  bool tier_changed = false;
  std::string alert_id;
};

// One proposal of a bottleneck track's window.
struct WindowSample {
  std::int64_t time = 0;
  bool at_limit = false;  // reference > 0 and value >= 0.98 x reference
};

// A copy of one track in the alarm tier. The time of its last proposal is
// the event's timestamp.
struct AlarmRecord {
  std::string id;
  std::string proposal_key;
  ProposedEvent event;
  double confidence = 0.0;
  std::int64_t first_detected = 0;
  std::vector<std::string> reason_codes;
};

// A copy of one track in the early-warning tier.
struct EarlyWarningRecord {
  std::string id;
  std::string proposal_key;
  ProposedEvent event;
  double confidence = 0.0;
  std::int64_t first_detected = 0;
  std::int64_t last_updated = 0;
  std::vector<std::string> reason_codes;
};

// What a cloud advice request gives: either text may be empty; warn and crit
// are 0 when not given.
struct CloudAdvice {
  std::string text_en;
  std::string text_el;
  double warn = 0.0;
  double crit = 0.0;
};
// True only when the cloud (or its cache) supplied at least one text. Called
// with the manager's mutex held.
using CloudAdviceSource = std::function<bool(const ProposedEvent& event, CloudAdvice& advice)>;
// The name of the process using the most of the proposal's resource, or
// empty. Called with the manager's mutex held; may throw (the caller logs it
// and names no process).
using TopProcessNameSource = std::function<std::string(const ProposedEvent& event)>;

class CheDecisionManager {
 public:
  // The state of one proposal key.
  struct TrackState {
    ProposedEvent event;  // the most recent proposal
    DecisionTier tier = DecisionTier::none;
    double confidence = 0.0;  // smoothed
    std::int32_t high_count = 0;
    std::int32_t low_count = 0;
    // When the track's episode began: its creation, or the first finding
    // that bore the condition out after the track went back to normal long
    // enough to resolve (a resolution, or kQuietResolveSeconds without such
    // a finding); fixed for the rest of the episode.
    std::int64_t first_detected = 0;
    // Resolved since first_detected was set: the next finding begins anew.
    bool episode_ended = false;
    std::int64_t last_updated = 0;
    // The last proposal that still bore the condition out: confidence at
    // the low bound or more, or an emergency.
    std::int64_t last_supported = 0;
    std::int64_t cooling_until = 0;
    std::string alert_id;                   // made once, kept across rises
    std::vector<std::string> reason_codes;  // merged since the last resolution
    std::deque<WindowSample> bottleneck_window;
    // Who found the track's own key: producer, kind and the part's name.
    std::string origin;
  };

  // Fixed; none is configurable.
  static constexpr double kNewConfidenceWeight = 0.3;
  static constexpr double kOldConfidenceWeight = 0.7;
  // 0.55 x 0.75 in double precision: 0.41250000000000003, one unit in the
  // last place above the double nearest 0.4125, which is therefore not high.
  static constexpr double kHighConfidenceBound = 0.55 * 0.75;
  static constexpr double kLowConfidenceBound = 0.35;
  static constexpr double kAlarmConfidence = 0.75;
  static constexpr double kEarlyWarningConfidence = 0.55;
  static constexpr double kWarningResolveConfidence = 0.35;
  static constexpr double kAlarmResolveConfidence = 0.45;
  static constexpr std::int32_t kEmergencySeverity = 3;
  static constexpr std::int64_t kCoolingSeconds = 600;
  static constexpr std::int64_t kNoTtlExpirySeconds = 1800;
  static constexpr std::int64_t kWindowSeconds = 60;
  static constexpr double kAtLimitFactor = 0.98;
  // An active track with no finding that bears it out for this long has its
  // condition back to normal: the periodic runs that find it come every
  // two minutes or so, and a weak finding says the condition has eased.
  static constexpr std::int64_t kQuietResolveSeconds = 300;

  explicit CheDecisionManager(const Clock& clock = SystemClock());
  CheDecisionManager(const CheDecisionManager&) = delete;
  CheDecisionManager& operator=(const CheDecisionManager&) = delete;

  // Not owned; null until the engine's initialisation gives it. While it is
  // null transitions happen in memory only.
  void SetDbHandler(Database::DbOperationsHandler* handler) VX_EXCLUDES(mutex_);
  Database::DbOperationsHandler* DbHandler() const VX_EXCLUDES(mutex_);
  // Without a source no process is named; without advice the local texts
  // stand.
  void SetTopProcessSource(TopProcessNameSource source) VX_EXCLUDES(mutex_);
  void SetCloudAdviceSource(CloudAdviceSource source) VX_EXCLUDES(mutex_);

  Decision SubmitProposal(const ProposedEvent& event) VX_EXCLUDES(mutex_);
  // The engine calls it on every sample, on its own clock: expires tracks as
  // a submission would, and resolves with reason "condition_cleared" every
  // active track whose last supporting finding is kQuietResolveSeconds or
  // more old.
  void Sweep() VX_EXCLUDES(mutex_);
  // One record per track of the tier, in no particular order. The getters do
  // not expire tracks: an expired track is listed until the next submission.
  std::vector<AlarmRecord> GetActiveAlarms() const VX_EXCLUDES(mutex_);
  std::vector<EarlyWarningRecord> GetEarlyWarnings() const VX_EXCLUDES(mutex_);
  // Tests: a copy of one key's track, empty when the key has none.
  std::optional<TrackState> TrackForTesting(const std::string& key) const VX_EXCLUDES(mutex_);
  // Proposals received since construction, whatever became of them.
  std::int64_t ProposalsReceived() const { return proposals_received_.load(); }

 private:
  // All called with mutex_ held.
  void ExpireTracks() VX_REQUIRES(mutex_);
  void ResolveQuietTracks(std::int64_t now) VX_REQUIRES(mutex_);
  // The active track of the proposal's condition (its part, its health or
  // load) raised by another producer, path or spelling of the part, when the
  // proposal is strong enough to go on with it; else null.
  TrackState* ActiveTrackOfCondition(const ProposedEvent& event, const std::string& key) VX_REQUIRES(mutex_);
  Decision EvaluateTrack(TrackState& track, const ProposedEvent& event, std::int64_t now) VX_REQUIRES(mutex_);
  Decision RaiseAlarm(TrackState& track, std::int64_t now) VX_REQUIRES(mutex_);
  Decision RaiseEarlyWarning(TrackState& track, std::int64_t now) VX_REQUIRES(mutex_);
  Decision Raise(TrackState& track, DecisionTier tier, std::int64_t now) VX_REQUIRES(mutex_);
  void ResolveTrack(TrackState& track, const std::string& reason, std::int64_t now) VX_REQUIRES(mutex_);
  // che_decision_persistence.cpp
  void PersistAlarm(const TrackState& track) VX_REQUIRES(mutex_);
  void PersistEarlyWarning(const TrackState& track) VX_REQUIRES(mutex_);
  void PersistRise(const TrackState& track, DecisionTier tier) VX_REQUIRES(mutex_);
  void PersistResolution(const TrackState& track, const std::string& reason, DecisionTier tier, std::int64_t now)
      VX_REQUIRES(mutex_);
  std::string TopProcessName(const ProposedEvent& event, const char* what) VX_REQUIRES(mutex_);
  void ApplyAdviceOrLocalAction(const TrackState& track, Database::Alert& row, const ExplanationInput& explanation)
      VX_REQUIRES(mutex_);

  const Clock& clock_;
  mutable Mutex mutex_;
  Database::DbOperationsHandler* db_handler_ VX_GUARDED_BY(mutex_) = nullptr;
  TopProcessNameSource top_process_source_ VX_GUARDED_BY(mutex_);
  CloudAdviceSource cloud_advice_source_ VX_GUARDED_BY(mutex_);
  std::unordered_map<std::string, TrackState> tracks_ VX_GUARDED_BY(mutex_);
  std::atomic<std::int64_t> proposals_received_{0};
};

}  // namespace Vantorix::CHE
