// The decision manager's alerts rows: a rise to early_warning or alarm
// upserts the track's whole row (title, details line, explanation,
// recommended action and the decision columns) and snapshots the top
// processes for it; a resolution or expiry marks the row resolved. All of it
// runs inside SubmitProposal with the manager's mutex held; the database
// results are not used (a failed write leaves the in-memory track as it is).

#include <algorithm>
#include <cmath>
#include <exception>
#include <string>

#include "Core/che/che_decision_manager.h"
#include "Core/che/event_explanation.h"
#include "Core/che/state_metrics.h"
#include "Core/database/alert.h"
#include "Core/database/db_operations_handler.h"
#include "Core/shared-utils/json_writer.h"
#include "Core/shared-utils/logger.h"

namespace Vantorix::CHE {
namespace {

// The default general format of a text stream: 6 significant digits (92.5,
// 0.1, 1.23457e+06), C locale.
std::string General(double value) {
  // Non-finite values are answered before the number formatter is reached, so the details line
  // shows a plain nan, inf or -inf for them.
  if (std::isnan(value)) return "nan";
  if (std::isinf(value)) return value > 0 ? "inf" : "-inf";
  return JsonNumberG(value, 6);
}

// The separator goes in front of each code but the first, so {"a", "b"} gives "a|b", a single code
// stands alone and an empty list gives empty text.
std::string JoinCodes(const std::vector<std::string>& codes) {
  std::string text;
  for (std::size_t i = 0; i < codes.size(); ++i) {
    if (i > 0) text += '|';
    text += codes[i];
  }
  return text;
}

// metric=..., value=..., reference=..., units=...[, severity=N][,
// cause_process=...][, reasons=a|b]
std::string DetailsLine(const CheDecisionManager::TrackState& track, bool with_severity, const std::string& top) {
  // The metric figures come from the event, while the reasons come from the track's own list.
  // Optional parts are left out whole, label included, when they are empty.
  const ProposedEvent& e = track.event;
  std::string line = "metric=" + e.metric_name + ", value=" + General(e.value) + ", reference=" + General(e.reference) +
                     ", units=" + e.units;
  if (with_severity) line += ", severity=" + std::to_string(e.severity);
  if (!top.empty()) line += ", cause_process=" + top;
  if (!track.reason_codes.empty()) line += ", reasons=" + JoinCodes(track.reason_codes);
  return line;
}

// Used for early warnings only; an alarm's severity is chosen in PersistRise and is never below
// Critical. Zero and negative values fall through to Info.
Database::AlertSeverity EarlyWarningSeverity(std::int32_t severity) {
  if (severity >= 3) return Database::AlertSeverity::Emergency;
  if (severity == 2) return Database::AlertSeverity::Critical;
  if (severity == 1) return Database::AlertSeverity::Warning;
  return Database::AlertSeverity::Info;
}

}  // namespace

void CheDecisionManager::PersistAlarm(const TrackState& track) { PersistRise(track, DecisionTier::alarm); }

void CheDecisionManager::PersistEarlyWarning(const TrackState& track) {
  PersistRise(track, DecisionTier::early_warning);
}

// Returns an empty name when no source is set or the source throws, so a failed lookup costs the
// row its culprit but not the write. The what text only serves the log record.
std::string CheDecisionManager::TopProcessName(const ProposedEvent& event, const char* what) {
  if (!top_process_source_) return {};
  try {
    return top_process_source_(event);
  } catch (...) {
    VLOG_WARN(CHE_ENGINE, "CHE: failed to get top resource process for {}", what);
    return {};
  }
}

// Expects row.threshold_value to hold the event's reference already, because the advice is
// compared with it and may replace it.
void CheDecisionManager::ApplyAdviceOrLocalAction(const TrackState& track, Database::Alert& row,
                                                  const ExplanationInput& explanation) {
  CloudAdvice advice;
  bool advised = false;
  if (cloud_advice_source_) {
    try {
      advised = cloud_advice_source_(track.event, advice);
    } catch (...) {
      advised = false;  // any failure of the advice leaves the local texts
    }
  }
  // Advice without text in either language counts as none: the local action is used and the
  // advised warn figure is ignored too.
  if (advised && (!advice.text_en.empty() || !advice.text_el.empty())) {
    row.recommended_action = advice.text_en;
    // The line break is added only between two texts, so advice in one language has no stray
    // newline.
    if (!advice.text_en.empty() && !advice.text_el.empty()) row.recommended_action += "\n";
    row.recommended_action += advice.text_el;
    // Only a real figure may lower the stored threshold.
    if (std::isfinite(advice.warn) && advice.warn > 0 &&
        (row.threshold_value <= 0 || advice.warn < row.threshold_value)) {
      row.threshold_value = advice.warn;
    }
    return;
  }
  row.recommended_action = BuildRecommendedAction(explanation, track.reason_codes);
}

void CheDecisionManager::PersistRise(const TrackState& track, DecisionTier tier) {
  const bool alarm = tier == DecisionTier::alarm;
  // Checked before the process lookup and the advice request, so neither is made when there is
  // nowhere to write the row.
  if (db_handler_ == nullptr) {
    VLOG_WARN(CHE_ENGINE, "CHE decision manager not initialized with DbOperationsHandler; skipping persistence");
    return;
  }
  const ProposedEvent& e = track.event;
  Database::Alert row;
  row.alert_id = track.alert_id;
  // Track times are in ticks and the row's times in seconds; cooling_until is converted the same
  // way below.
  row.timestamp = track.last_updated / kTicksPerSecond;
  row.component_type = e.component_type;
  row.component_id = e.component_id;
  row.alert_type = Database::AlertType::Anomaly;
  if (alarm) {
    row.severity =
        e.severity >= kEmergencySeverity ? Database::AlertSeverity::Emergency : Database::AlertSeverity::Critical;
  } else {
    row.severity = EarlyWarningSeverity(e.severity);
  }
  row.title = e.summary;

  // Looked up once, so the explanation and the details line name the same process.
  const std::string top = TopProcessName(e, alarm ? "alarm" : "early warning");
  ExplanationInput explanation;
  explanation.component_type = e.component_type;
  explanation.metric_name = e.metric_name;
  explanation.units = e.units;
  explanation.value = e.value;
  explanation.reference = e.reference;
  // Looks at the event's codes, not the track's: one code such as "cpu_above_usual" is enough to
  // mark the reference as a usual level.
  explanation.reference_is_usual = std::any_of(e.reason_codes.begin(), e.reason_codes.end(),
                                               [](const std::string& c) { return c.ends_with("_above_usual"); });
  explanation.cause_process = top;
  explanation.source = e.source;
  row.description = BuildExplanation(explanation, e.evidence, track.reason_codes);

  row.current_value = e.value;
  row.threshold_value = e.reference;
  row.confidence_score = track.confidence;
  row.status = Database::AlertStatus::Active;
  row.tier = alarm ? "alarm" : "early_warning";
  row.proposal_key = MakeDecisionKey(e);
  row.decision_confidence = track.confidence;
  row.cooling_until = track.cooling_until / kTicksPerSecond;
  row.reason_codes = track.reason_codes;
  row.source = e.source;
  // The alarm flag doubles as with_severity, so an early warning's details carry no severity part.
  row.technical_details = DetailsLine(track, alarm, top);

  // Has to follow the threshold assignment above and precede the upsert, which writes the finished
  // row.
  ApplyAdviceOrLocalAction(track, row, explanation);

  db_handler_->UpsertDecisionAlert(row);
  try {
    // An exception here is logged and goes no further; the upsert before it has already been
    // issued.
    db_handler_->CaptureProcessesForAlert(row);
  } catch (...) {
    VLOG_WARN(CHE_ENGINE, "CHE: failed to capture processes for {}", alarm ? "alarm" : "early warning");
  }
}

// Builds no row: the alert id that PersistRise stored identifies the one to close, and tier
// selects the matching texts.
void CheDecisionManager::PersistResolution(const TrackState& track, const std::string& reason, DecisionTier tier,
                                           std::int64_t now) {
  if (db_handler_ == nullptr) return;
  const bool alarm = tier == DecisionTier::alarm;
  db_handler_->ResolveDecisionAlert(track.alert_id, alarm ? "alarm_resolved" : "warning_resolved", reason,
                                    track.cooling_until / kTicksPerSecond, track.confidence,
                                    alarm ? "alarm" : "early_warning", now / kTicksPerSecond);
}

}  // namespace Vantorix::CHE
