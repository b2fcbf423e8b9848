/*
 * Sorts one process load score or one drive failure prediction into nothing, a potential anomaly
 * or a report. Each builder returns an empty finding at or below its lowest limit, and otherwise
 * fills exactly one of the two fields of AnomalyFinding. For the middle band, a complete report is
 * built first and FindingOfReport copies it into the weaker form, after which the builder adds the
 * description, threshold and margin. The functions share no state, and the caller supplies the id
 * and the time.
 */
#include "Core/che/anomaly_findings.h"

#include <utility>

namespace Vantorix::CHE {

// Copies by value, so the report must have its signals and severity set before the call.
// Description, threshold and margin are left to the caller because they differ for each source.
PotentialAnomaly FindingOfReport(const AnomalyReport& report, const char* source) {
  PotentialAnomaly p;
  p.anomaly_id = report.anomaly_id;
  p.source = source;
  p.component_type = report.component_type;
  p.component_id = report.component_id;
  p.score = report.score;
  p.confidence = report.confidence;
  p.timestamp = report.timestamp;
  p.severity = report.severity;
  p.signals = report.signals;
  return p;
}

AnomalyFinding BuildProcessFinding(const std::string& process_name, const DeviationResult& deviation, double score,
                                   const std::string& anomaly_id, std::int64_t now_s) {
  AnomalyFinding finding;
  // Written as a negated comparison so that a NaN score also ends here with an empty finding.
  if (!(score > 0.1)) return finding;
  if (score <= 0.5) {
    PotentialAnomaly p;
    p.anomaly_id = anomaly_id;
    p.source = "Behavioral";
    p.component_type = "Process";
    p.component_id = process_name;
    p.description = "Elevated resource usage for " + process_name + " (" + deviation.type + ")";
    p.score = score;
    p.confidence = score;
    p.threshold = 0.5;
    // The margin is the distance left to the threshold: a score of 0.42 gives 0.08 and severity
    // "medium".
    p.margin = 0.5 - score;
    p.timestamp = now_s;
    p.severity = score > 0.4 ? "medium" : "low";
    p.rising = false;
    p.signals = deviation.details;
    finding.potential = std::move(p);
    return finding;
  }
  AnomalyReport report;
  report.anomaly_id = anomaly_id;
  report.timestamp = now_s;
  report.component_type = "Process";
  report.component_id = process_name;
  report.description = "High resource usage anomaly for process " + process_name;
  report.severity = score > 0.85 ? "high" : "medium";
  report.score = score;
  report.confidence = score;
  if (score >= 0.75) {
    // One reading of one process is one signal, however many figures its
    // classification gives: the alert gate's two correlated signals stop
    // it, and the jump reaches the user as the culprit of the component
    // finding it causes. The weaker findings below take the classification's
    // details to the alert pipeline, which checks them over time.
    finding.report = std::move(report);
    return finding;
  }
  report.signals = deviation.details;
  PotentialAnomaly p = FindingOfReport(report, "LSTM_AUTOENCODER");
  p.description = report.description;
  p.threshold = 0.75;
  // A score of 0.6 lands here with severity "medium" and a margin of 0.15 to the report limit.
  p.margin = 0.75 - score;
  finding.potential = std::move(p);
  return finding;
}

AnomalyFinding BuildDiskFinding(const std::string& drive, const FailurePrediction& prediction,
                                std::int32_t power_on_hours, std::int32_t reallocated_sectors,
                                std::int32_t pending_sectors, const std::string& anomaly_id, std::int64_t now_s) {
  AnomalyFinding finding;
  const double p = prediction.failure_probability;
  // A NaN probability fails the comparison too and yields nothing.
  if (!(p > 0.5)) return finding;
  AnomalyReport report;
  report.anomaly_id = anomaly_id;
  report.timestamp = now_s;
  report.component_type = "Disk " + drive;
  report.component_id = prediction.component_id;
  report.description = "Disk failure risk detected for " + prediction.component_id + ": " + prediction.failure_mode;
  report.severity = p > 0.8 ? "critical" : p > 0.6 ? "high" : "medium";
  report.score = p;
  report.confidence = prediction.confidence;
  report.recommendation = prediction.primary_action;
  report.signals = {"Power-on hours: " + std::to_string(power_on_hours),
                    "Reallocated sectors: " + std::to_string(reallocated_sectors),
                    "Pending sectors: " + std::to_string(pending_sectors)};
  // Both figures must reach 0.7 for a report. A probability of 0.9 with a confidence of 0.6 stays
  // an early warning, although its severity is already "critical".
  if (!(p < 0.7 || prediction.confidence < 0.7)) {
    finding.report = std::move(report);
    return finding;
  }
  PotentialAnomaly early = FindingOfReport(report, "DISK_PREDICTOR");
  early.description = "[EARLY WARNING] " + report.description;
  early.threshold = 0.7;
  // Measured on the probability alone, so it is negative when only the confidence held the report
  // back: 0.7 - 0.9 = -0.2.
  early.margin = 0.7 - p;
  finding.potential = std::move(early);
  return finding;
}

}  // namespace Vantorix::CHE
