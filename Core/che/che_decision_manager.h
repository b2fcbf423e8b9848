#pragma once
// The records that travel between the engine's detectors and the decision
// manager, and the decision manager itself.
//
// Time points are 100-nanosecond ticks since 1970-01-01 UTC (system clock).
// Severity: 0 info, 1 warning, 2 critical, 3 emergency.
//
// The manager here keeps no tracks yet: it approves no proposal and lists no
// alarm or early warning, which is what its callers see of a manager with
// nothing to report. Thread safety: every member may be called from any
// thread; the handler is guarded by the manager's mutex.

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "Core/shared-utils/clock.h"

namespace Vantorix::Database {
class DbOperationsHandler;
}

namespace Vantorix::CHE {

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

// A copy of one track in the alarm tier.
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

class CheDecisionManager {
 public:
  CheDecisionManager() = default;
  CheDecisionManager(const CheDecisionManager&) = delete;
  CheDecisionManager& operator=(const CheDecisionManager&) = delete;

  // Not owned; null until the engine's initialisation gives it.
  void SetDbHandler(Database::DbOperationsHandler* handler);
  Database::DbOperationsHandler* DbHandler() const;

  Decision SubmitProposal(const ProposedEvent& event);
  std::vector<AlarmRecord> GetActiveAlarms() const;
  std::vector<EarlyWarningRecord> GetEarlyWarnings() const;

 private:
  mutable std::mutex mutex_;
  Database::DbOperationsHandler* db_handler_ = nullptr;  // guarded by mutex_
};

}  // namespace Vantorix::CHE
