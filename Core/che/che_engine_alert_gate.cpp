// The engine's road from a finding to the decision manager: the alert gate,
// the anomaly alert and its proposal, the validation of potential anomalies
// through the alert pipeline, the one door into the decision manager, and
// the anomaly history.
//
// Confidences: potential anomalies, reports, proposals and decisions carry
// 0 to 1; the alert pipeline works in percent, so its candidate gets the
// confidence x 100 and an upgraded report the pipeline's figure / 100.

#include <algorithm>
#include <atomic>
#include <exception>

#include "Core/che/alert_pipeline.h"
#include "Core/che/che_engine.h"
#include "Core/che/che_text.h"
#include "Core/shared-utils/config_text.h"
#include "Core/shared-utils/logger.h"
#include "Platform/ascii_text.h"

namespace Vantorix::CHE {
namespace {

using vantorix::platform::Contains;

// Carries a finding from detector to decision. StorePotentialAnomaly tracks and lists a potential
// anomaly and sends it through the alert pipeline; one that passes all seven stages becomes a
// report for CreateAlertFromAnomaly, which other runs also call directly. There the gate and the
// cooldown must both let it through before it is turned into a proposal, kept as an alert and
// handed to SubmitProposal. RecordAnomaly stands apart and only fills the anomaly history.
constexpr int kGateLoggedCalls = 10;
constexpr std::int64_t kProposalTtlSeconds = 600;

// The gate logs its first ten decisions of the process.
std::atomic<std::int32_t> g_gate_calls{0};

// Ranks run from 0 to 3, and a text that is none of the three, the empty one included, ranks 0.
// SubmitProposal builds on these figures: only 3 passes during the grace period, and with the
// decision pipeline off 2 and above become alarms.
std::int32_t SeverityOf(const std::string& text) {
  if (text == "emergency") return 3;
  if (text == "critical") return 2;
  if (text == "warning") return 1;
  return 0;
}

// The reason codes the proposal's component type and metric imply.
void AppendDerivedReasonCodes(const std::string& component_type, const std::string& metric_name,
                              std::vector<std::string>& codes) {
  // Both names are lowered first because the words searched for are in lower case.
  const std::string t = ToLowerAscii(component_type);
  const std::string m = ToLowerAscii(metric_name);
  // The resource tests form one chain, so the first match wins: component "GPU" with metric
  // "memory_usage" gives gpu_high and not memory_spike. The thermal code stands outside the chain
  // and can come in addition. Codes are appended without a check for duplicates.
  const auto either = [&](const char* word) { return Contains(t, word) || Contains(m, word); };
  if (Contains(m, "temperature") || Contains(m, "temp")) codes.emplace_back("thermal_rise");
  if (either("cpu")) {
    if (Contains(m, "util") || Contains(m, "usage")) codes.emplace_back("cpu_high");
  } else if (either("gpu")) {
    if (Contains(m, "util") || Contains(m, "usage")) codes.emplace_back("gpu_high");
    if (Contains(m, "video")) codes.emplace_back("video_engine");
  } else if (either("memory")) {
    codes.emplace_back("memory_spike");
  } else if (either("disk") || Contains(m, "io")) {
    codes.emplace_back("disk_io_high");
  } else if (either("network")) {
    codes.emplace_back("network_io_high");
  }
}

// Gives the pattern name under which StorePotentialAnomaly tracks persistence. The order decides
// when several words occur: a text naming both CPU and Memory becomes CPU_HIGH. Without a match
// the description is itself the pattern, so two wordings count as two patterns.
std::string AlertTypeOf(const std::string& description) {
  if (Contains(description, "CPU")) return "CPU_HIGH";
  if (Contains(description, "Memory")) return "MEMORY_HIGH";
  if (Contains(description, "Disk")) return "DISK_HIGH";
  if (Contains(description, "GPU")) return "GPU_HIGH";
  return description;
}

// NaN needs its own test, since std::clamp would hand it back unchanged.
double Clamp01(double value) { return std::isnan(value) ? 0.0 : std::clamp(value, 0.0, 1.0); }

}  // namespace

// The tests run in a fixed order and the first one that fails ends the check, so the log names
// just one reason for a block. The call counter belongs to the process and goes up for blocked and
// passed reports alike.
bool CHEEngine::ShouldGenerateAlert(const AnomalyReport& report) const {
  const std::int32_t n = g_gate_calls.fetch_add(1) + 1;
  const bool log = n <= kGateLoggedCalls;
  if (log) {
    VLOG_DEBUG(CHE_ENGINE, "\n[CHE ALERT CHECK #{}] Component: {}, Type: {}", n, report.component_id,
               report.component_type);
    VLOG_DEBUG(CHE_ENGINE, "  Confidence: {} (min: 0.6)", StreamNumber(report.confidence));
  }
  // Written as a negated comparison so that a NaN confidence is blocked too; exactly 0.6 passes.
  if (!(report.confidence >= 0.6)) {
    if (log) VLOG_DEBUG(CHE_ENGINE, "  ??? Blocked: Confidence too low ({} < 0.6)", StreamNumber(report.confidence));
    return false;
  }
  if (report.signals.size() < 2) {
    if (log) VLOG_DEBUG(CHE_ENGINE, "  ??? Blocked: Single signal anomaly (needs multi-signal correlation)");
    return false;
  }
  // CurrentState answers IDLE when there is no state detector, so Disk reports are then held back
  // as they are on an idle machine.
  const SystemState state = CurrentState();
  if ((state == SystemState::MAINTENANCE && report.component_type == "CPU") ||
      (state == SystemState::IDLE && report.component_type == "Disk")) {
    if (log) VLOG_DEBUG(CHE_ENGINE, "  ??? Blocked: Expected for current system state");
    return false;
  }
  // Comes before the "suspicious" test, so a description naming one of these tasks is blocked
  // whatever its score.
  if (Contains(report.description, "Windows Update") || Contains(report.description, "Antivirus")) {
    if (log) VLOG_DEBUG(CHE_ENGINE, "  ??? Blocked: Known system task");
    return false;
  }
  // Both this branch and the end of the method return true; the branch changes only the line
  // written to the log.
  if (report.score > 0.95 && Contains(report.description, "suspicious")) {
    if (log) VLOG_DEBUG(CHE_ENGINE, "  ??? ALERT: Matches malware pattern!");
    return true;
  }
  if (log) VLOG_DEBUG(CHE_ENGINE, "  ??? ALERT: Passed all checks!");
  return true;
}

// Nothing is kept, proposed or counted until the gate and the cooldown have both let the report
// through. The proposal copies title and description from the alert, so it has to be filled before
// the alert is moved into the history.
void CHEEngine::CreateAlertFromAnomaly(const AnomalyReport& report) {
  if (!ShouldGenerateAlert(report)) return;
  EngineAlert alert = BuildEngineAlert(report);
  if (IsInAlertCooldown(alert)) return;

  ProposedEvent event(clock_);
  event.kind = "che_anomaly";
  event.component_type = report.component_type.empty() ? "System" : report.component_type;
  event.component_id = report.component_id.empty() ? "GLOBAL" : report.component_id;
  event.metric_name = report.signals.empty() ? "anomaly_score" : report.signals.front();
  event.units = "score";
  event.value = report.score;
  event.reference = 0.5;
  event.confidence = report.confidence;
  // The severity text decides this rank, while the alert's own level was derived from the
  // confidence; the two can differ.
  event.severity = SeverityOf(report.severity);
  event.summary = alert.title;
  event.evidence = alert.description;
  if (!report.recommendation.empty()) event.evidence += "\nRecommendation: " + report.recommendation;
  if (!report.signals.empty()) {
    event.evidence += "\nSignals: ";
    for (std::size_t i = 0; i < report.signals.size(); ++i) {
      if (i > 0) event.evidence += ", ";
      event.evidence += report.signals[i];
    }
  }
  // The codes start as the report's signals, and the derived ones are added behind them.
  event.reason_codes = report.signals;
  AppendDerivedReasonCodes(event.component_type, event.metric_name, event.reason_codes);
  event.source = "CHE";
  // Reports carry Unix seconds and the proposal takes ticks of 100 ns, so 3 s becomes 30,000,000.
  event.timestamp = report.timestamp * 10'000'000;
  event.ttl_s = kProposalTtlSeconds;

  // The alert enters the history before the decision is known, and the decision returned below is
  // not looked at. A proposal that is turned down therefore still leaves an alert and raises the
  // counter.
  alert_history_.Add(std::move(alert));
  SubmitProposal(event);
  anomalies_detected_.fetch_add(1);
}

void CHEEngine::StorePotentialAnomaly(const PotentialAnomaly& anomaly) {
  // Every sighting counts toward how long the finding has lasted; a repeat
  // within five minutes is only not listed again. Its own sustained time
  // (a run's series) needs no tracking.
  const std::int32_t sustained =
      anomaly.sustained_seconds
          ? *anomaly.sustained_seconds
          : TrackAnomalyPersistence(AlertTypeOf(anomaly.description), anomaly.component_id, anomaly.score);
  potential_anomalies_.Keep(anomaly);
  // Without a pipeline the anomaly has been tracked and listed, but no alert can come of it here.
  const auto pipeline = alert_pipeline_;
  if (!pipeline) return;

  const SystemState state = CurrentState();
  // Five tests give at most one vote each, matching total_models below. Outside IDLE, source
  // "LSTM" with score 0.28 and confidence 0.7 gets three: one for the source, one for the
  // confidence and one for the score.
  int agreeing = 0;
  if (anomaly.source == "LSTM" || anomaly.source == "LSTM_AUTOENCODER" || Contains(anomaly.description, "LSTM")) {
    ++agreeing;
  }
  if (anomaly.source == "Behavioral" || anomaly.source == "BEHAVIORAL" ||
      (anomaly.component_type == "Process" && anomaly.score > 0.2)) {
    ++agreeing;
  }
  if (anomaly.source == "PATTERN_MEMORY" || anomaly.source == "BOTTLENECK_ANALYZER" ||
      Contains(anomaly.description, "Pattern") || Contains(anomaly.description, "Bottleneck")) {
    ++agreeing;
  }
  if (anomaly.source == "FAILURE_PREDICTOR" || anomaly.source == "DEGRADATION_SCORER" ||
      anomaly.source == "DISK_PREDICTOR" || anomaly.confidence > 0.6) {
    ++agreeing;
  }
  if (state != SystemState::IDLE && (anomaly.score > 0.25 || anomaly.rising)) ++agreeing;
  // A score above 0.3 counts as two agreeing models even if no test voted; higher counts stay as
  // they are.
  if (agreeing < 2 && anomaly.score > 0.3) agreeing = 2;

  AnomalyContext candidate;
  candidate.anomaly_id = anomaly.anomaly_id;
  candidate.component_type = anomaly.component_type;
  candidate.component_id = anomaly.component_id;
  candidate.metric_name = anomaly.metric_name.empty() ? anomaly.source : anomaly.metric_name;
  // The pipeline's figures are all derived from the one score: 0.4 gives a value and a deviation
  // of 40 and a z-score of 1.6.
  candidate.current_value = anomaly.score * 100.0;
  candidate.deviation_percent = anomaly.score * 100.0;
  candidate.z_score = anomaly.score * 4.0;
  // The score and the wording can each add one signal: two signals, a score of 0.6 and "Pattern"
  // in the description make 4.
  candidate.correlated_signals = static_cast<int>(anomaly.signals.size()) + (anomaly.score > 0.5 ? 1 : 0) +
                                 (Contains(anomaly.description, "LSTM") || Contains(anomaly.description, "Pattern"));
  candidate.system_state = static_cast<int>(state);
  candidate.sustained_seconds = sustained;
  candidate.agreeing_models = agreeing;
  candidate.total_models = 5;
  candidate.confidence = anomaly.confidence * 100.0;

  const PipelineResult result = pipeline->ProcessAnomaly(candidate);
  if (result.total_stages_passed <= 2) {
    VLOG_DEBUG(CHE_ENGINE, "[CHE v2 FILTER] Anomaly '{}' rejected at stage {}: {}", anomaly.description,
               result.rejection_stage, result.rejection_reason);
    return;
  }
  // Only all seven stages together with an alert lead on to the gate. Three to six stages, or
  // seven without an alert, end in the log record at the bottom.
  if (result.total_stages_passed == 7 && result.alert) {
    VLOG_DEBUG(CHE_ENGINE, "[CHE v2 UPGRADE] Anomaly '{}' passed all stages - upgrading to alert", anomaly.description);
    AnomalyReport report;
    report.anomaly_id = anomaly.anomaly_id;
    report.timestamp = anomaly.timestamp;
    report.component_type = anomaly.component_type;
    report.component_id = anomaly.component_id;
    report.description = anomaly.description;
    report.severity = anomaly.severity;
    report.score = anomaly.score;
    report.signals = anomaly.signals;
    report.recommendations = anomaly.recommendations;
    // The pipeline's confidence replaces the anomaly's own, and the gate tests it again: 72
    // becomes 0.72 and passes, 55 becomes 0.55 and is blocked.
    report.confidence = result.final_confidence / 100.0;
    CreateAlertFromAnomaly(report);
    return;
  }
  VLOG_DEBUG(CHE_ENGINE, "[CHE v2 VALIDATED] Early warning '{}' passed {} stages", anomaly.description,
             result.total_stages_passed);
}

// Answers in one of three ways: held back during the grace period, decided here by severity when
// the decision pipeline is off, or passed to the decision manager. The grace test comes first and
// so applies with the pipeline off as well.
Decision CHEEngine::SubmitProposal(const ProposedEvent& event) {
  if (WallTicks(clock_) < proposal_grace_until_ && event.severity < 3) {
    Decision decision;
    decision.confidence = Clamp01(event.confidence);
    return decision;
  }
  // Severity 0 is not approved, 1 is approved as an early warning, 2 and 3 as alarms.
  if (!decision_pipeline_enabled_.load()) {
    Decision decision;
    decision.approved = event.severity > 0;
    decision.tier = event.severity >= 2 ? DecisionTier::alarm : DecisionTier::early_warning;
    decision.confidence = Clamp01(event.confidence);
    decision.tier_changed = true;
    return decision;
  }
  // Exceptions end here as a log record and a default Decision, so CreateAlertFromAnomaly still
  // reaches its counter.
  try {
    return decision_manager_.SubmitProposal(event);
  } catch (const std::exception& e) {
    VLOG_ERROR(CHE_ENGINE, "[CHE] SubmitProposal error: {}", e.what());
  } catch (...) {
    VLOG_ERROR(CHE_ENGINE, "[CHE] SubmitProposal error: unknown exception");
  }
  return Decision{};
}

void CHEEngine::RecordAnomaly(const std::string& metric_key, double value, const ComponentBaseline& baseline,
                              const std::string& context, const std::string& component, const std::string& metric) {
  AnomalyHistoryEntry entry;
  entry.key = metric_key;
  entry.value = value;
  entry.baseline_mean = baseline.mean;
  entry.baseline_std = baseline.std_dev;
  entry.context = context;
  entry.time = WallTicks(clock_);
  // One given name is enough for both to be taken as they are, even if the other is empty; the key
  // is then not parsed.
  if (!component.empty() || !metric.empty()) {
    entry.component = component;
    entry.metric = metric;
  } else {
    // The key needs two colons to be split: "CPU:load:x" has them at 3 and 8, which gives
    // component "CPU" and metric "load". With fewer, both names become "Unknown".
    const std::size_t first = metric_key.find(':');
    const std::size_t second = first == std::string::npos ? first : metric_key.find(':', first + 1);
    if (second == std::string::npos) {
      entry.component = entry.metric = "Unknown";
    } else {
      entry.component = metric_key.substr(0, first);
      entry.metric = metric_key.substr(first + 1, second - first - 1);
    }
  }
  recent_anomalies_.Add(std::move(entry));
}

std::vector<CHEEngine::PotentialAnomaly> CHEEngine::GetPotentialAnomalies() { return potential_anomalies_.All(); }

std::vector<CHEEngine::EngineAlert> CHEEngine::GetAlertHistory() { return alert_history_.All(); }

std::vector<CHEEngine::AnomalyHistoryEntry> CHEEngine::GetAnomalyHistory() { return recent_anomalies_.All(); }

}  // namespace Vantorix::CHE
