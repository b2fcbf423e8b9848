/*
 * Sorts the results of three analyses (bottleneck, failure forecast, system health) into bands by
 * fixed limits, and fills a RunGrade with the findings and log texts for each band. Milder bands
 * give a PotentialAnomaly with a threshold and the margin left to it, graver ones an
 * AnomalyReport, and one health band gives both. Where a potential anomaly is drawn from a report,
 * the report is filled first and passed through FindingOfReport, then its description, threshold
 * and margin are overwritten. Apart from the generated ids, the results depend on the arguments
 * alone.
 */
#include "Core/che/che_analysis_grading.h"

#include <algorithm>

#include <fmt/format.h>

#include "Core/che/anomaly_findings.h"
#include "Core/che/che_engine.h"
#include "Core/che/che_text.h"

namespace Vantorix::CHE {
namespace {

using PotentialAnomaly = CHEEngine::PotentialAnomaly;
using AnomalyReport = CHEEngine::AnomalyReport;

std::string OneDecimal(double value) { return fmt::format("{:.1f}", value); }

// The default stream form: at most six significant digits.
PotentialAnomaly NewFinding(const char* source, const std::string& type, const std::string& id, std::int64_t now_s) {
  // Sets identity and origin only; the caller still has to fill in the score, confidence,
  // threshold, margin, severity and texts.
  PotentialAnomaly p;
  p.anomaly_id = CHEEngine::GenerateAnomalyId();
  p.timestamp = now_s;
  p.source = source;
  p.component_type = type;
  p.component_id = id;
  return p;
}

// Takes no source, unlike NewFinding; the source is given to FindingOfReport when a report is
// turned into a potential anomaly.
AnomalyReport NewReport(const std::string& type, const std::string& id, std::int64_t now_s) {
  AnomalyReport r;
  r.anomaly_id = CHEEngine::GenerateAnomalyId();
  r.timestamp = now_s;
  r.component_type = type;
  r.component_id = id;
  return r;
}

// Puts the hours to failure into words. The upper limits are exclusive, so 167 hours reads "< 1
// week" and 168 reads "1-2 weeks". Zero or less gives no time span, and the probability then picks
// the wording.
const char* Horizon(std::int32_t h, double p) {
  if (h <= 0) return p > 0.7 ? "significant degradation detected" : "performance degradation observed";
  if (h < 168) return "failure risk: < 1 week";
  if (h < 336) return "failure risk: 1-2 weeks";
  if (h < 720) return "failure risk: 2-4 weeks";
  if (h < 2160) return "degradation: 1-3 months";
  if (h < 4320) return "degradation: 3-6 months";
  return "long-term degradation trend";
}

}  // namespace

RunGrade GradeBottleneck(const BottleneckAnalysis& a, double confidence, std::int64_t now_s) {
  RunGrade g;
  const double s = a.severity;
  const std::string& c = a.component;
  // Written as a negation so that a NaN severity, for which every comparison is false, also ends
  // here with nothing found.
  if (!(s > 50.0)) return g;
  g.found = true;
  // The moderate band, above 50 up to and including 70. A severity of 65 gives a score of 0.65 and
  // a margin of 0.05, and the confidence is lowered by a tenth.
  if (s <= 70.0) {
    PotentialAnomaly p = NewFinding(kBottleneckRunSource, c, c, now_s);
    p.description = "[BOTTLENECK ANALYZER] " + c + " showing moderate bottleneck: " + OneDecimal(s) + "% severity";
    p.score = s / 100.0;
    p.confidence = confidence * 0.9;
    p.threshold = 0.7;
    p.margin = 0.7 - p.score;
    p.severity = "low";
    if (!a.recommendation.empty()) p.signals = {a.recommendation};
    g.log.push_back("[CHE Early Warning] " + p.description);
    g.findings.emplace_back(std::move(p));
    return g;
  }
  AnomalyReport r = NewReport(c, c, now_s);
  r.description = "[BOTTLENECK ANALYZER] System bottleneck detected in " + c;
  r.score = s / 100.0;
  r.confidence = confidence;
  // Limits are exclusive: exactly 90 is still a warning and exactly 80 a notice.
  r.severity = s > 90.0 ? "critical" : s > 80.0 ? "warning" : "notice";
  r.recommendation = a.recommendation;
  r.signals = a.contributing_factors;
  // Between 70 and 85 the filled report serves as the source of a potential anomaly and is not
  // listed itself. A severity of 82 therefore travels as an early warning with severity "warning",
  // while 85 goes out as a report.
  if (s < 85.0) {
    PotentialAnomaly p = FindingOfReport(r, kBottleneckRunSource);
    p.description = "[EARLY WARNING] " + r.description;
    p.threshold = 0.85;
    p.margin = 0.85 - p.score;
    g.findings.emplace_back(std::move(p));
  } else {
    g.findings.emplace_back(std::move(r));
  }
  return g;
}

RunGrade GradeFailureForecast(const std::string& x, const FailurePrediction& f, std::int64_t now_s) {
  RunGrade g;
  const double p = f.failure_probability;
  const double k = f.confidence;
  const std::int32_t h = f.time_to_failure_hours;
  // Both limits must be passed. A probability of 0.7 at a confidence of 0.6 is not strong and is
  // graded below as early signs.
  const bool strong = p > 0.6 && k > 0.65;
  if (!strong) {
    if (p > 0.4 && k > 0.5) {
      g.found = true;
      PotentialAnomaly a = NewFinding(kFailureRunSource, x, f.component_id, now_s);
      a.description =
          "[FAILURE PREDICTOR] " + x + " showing early warning signs: " + OneDecimal(p * 100.0) + "% failure risk";
      if (h < 168) a.description += " (estimated " + std::to_string(h) + " hours)";
      a.score = p;
      a.confidence = k;
      a.threshold = 0.6;
      // Negative when the probability is above 0.6 and weak confidence alone kept the forecast out
      // of the strong band: 0.7 gives -0.1.
      a.margin = 0.6 - p;
      a.severity = "medium";
      // At most three risk factors are passed on; the minimum keeps the copy from running past the
      // end of a shorter list.
      const auto n = static_cast<std::ptrdiff_t>(std::min<std::size_t>(3, f.risk_factors.size()));
      a.signals.assign(f.risk_factors.begin(), f.risk_factors.begin() + n);
      g.log.push_back("[CHE Early Warning] " + a.description);
      g.findings.emplace_back(std::move(a));
    } else if (p > 0.2) {
      g.log.push_back("[CHE Learning] " + x + " showing minor deviation (prob=" + OneDecimal(p * 100.0) +
                      "%, conf=" + OneDecimal(k * 100.0) + "%) - monitoring only");
    }
    return g;
  }
  g.found = true;
  const char* level = "EARLY WARNING (< 1 week)";
  const char* severity = "warning";
  // Nearness is tested before probability. A forecast of 0.65 at 12 hours is imminent, 0.85 at 500
  // hours is high risk, and 0.7 at 100 hours keeps the early-warning level; the first two are
  // critical.
  if (f.imminent_failure || h < 24) {
    level = "IMMINENT (< 24 hours)";
    severity = "critical";
  } else if (p > 0.8) {
    level = "HIGH RISK";
    severity = "critical";
  }
  AnomalyReport r = NewReport(x, f.component_id, now_s);
  // For the 500-hour case with component "Disk" this reads "[HIGH RISK] Disk failure risk: 2-4
  // weeks", followed by the failure mode if one is given.
  r.description = std::string("[") + level + "] " + x + " " + Horizon(h, p);
  if (!f.failure_mode.empty()) r.description += " (" + f.failure_mode + ")";
  r.score = p;
  r.confidence = k;
  r.severity = severity;
  r.recommendation = f.primary_action;
  r.signals = f.risk_factors;
  for (const std::string& w : f.warnings) r.signals.push_back("WARNING: " + w);
  for (const std::string& action : f.preventive_actions) r.signals.push_back("???? " + action);
  // The wording of level decides the route: rewording the early-warning label would send those
  // forecasts out as reports and change their log tags.
  const bool early = std::string(level).find("EARLY WARNING") != std::string::npos;
  const std::string tag = early ? "[CHE EARLY WARNING]" : "[CHE ALERT]";
  g.log.push_back((early ? "\n[CHE EARLY WARNING] " : "\n[CHE ALERT CREATED] ") + r.description);
  g.log.push_back(tag + " Probability: " + OneDecimal(p * 100.0) + "%");
  g.log.push_back(tag + " Confidence: " + StreamNumber(k * 100.0) + "%");
  g.log.push_back(tag + " Action: " + f.primary_action);
  if (early) {
    PotentialAnomaly a = FindingOfReport(r, kFailureRunSource);
    a.description = r.description;
    a.threshold = 0.6;
    // Below zero here, since a strong forecast lies above 0.6: a probability of 0.7 gives -0.1.
    a.margin = 0.6 - p;
    a.rising = f.degradation_rate > 0.0;
    g.findings.emplace_back(std::move(a));
  } else {
    g.findings.emplace_back(std::move(r));
  }
  return g;
}

RunGrade GradeHealthReport(const SystemHealthReport& r, std::int64_t now_s) {
  RunGrade g;
  const double h = r.overall_health;
  // Logged before the health check, so degrading components appear in the log even when overall
  // health is 85 or more and nothing is found.
  if (!r.degrading_components.empty()) {
    g.log_before.push_back("[DEGRADATION SCORER] Detected " + std::to_string(r.degrading_components.size()) +
                           " degrading components");
    for (const std::string& name : r.degrading_components) g.log_before.push_back("  - " + name);
  }
  // The negated test treats a NaN health like a good one and returns without a finding.
  if (!(h < 85.0)) return g;
  g.found = true;
  if (h >= 70.0) {
    PotentialAnomaly p = NewFinding(kDegradationRunSource, "System", "System", now_s);
    p.description = "[DEGRADATION SCORER] System showing signs of degradation: " + OneDecimal(h) + "% health remaining";
    // The score measures lost health: 78 gives 0.22 and a margin of 0.08, and the margin reaches
    // zero at 70, where this band ends.
    p.score = (100.0 - h) / 100.0;
    p.confidence = 0.7;
    p.threshold = 0.3;
    p.margin = 0.3 - p.score;
    p.severity = "notice";
    // The cast drops the fraction, so 78.9 appears as 78% here but as 78.9% in the description.
    p.signals = {"System health: " + std::to_string(static_cast<long long>(h)) + "%"};
    g.log.push_back("[CHE Early Warning] " + p.description);
    g.findings.emplace_back(std::move(p));
    return g;
  }
  AnomalyReport report = NewReport("System", "System", now_s);
  // Health is below 70 from here on, so the score is above 0.3; a health of 55 gives 0.45.
  report.score = 1.0 - h / 100.0;
  if (h >= 50.0) {
    g.log_before.push_back("[DEGRADATION SCORER] Moderate degradation detected: " + StreamNumber(h) + "% health");
    report.confidence = 0.8;
    report.severity = "notice";
    report.description = "[DEGRADATION SCORER] System health degradation detected";
    report.recommendation = "Check component health metrics";
    // Without signals the alert gate stops it.
    g.findings.emplace_back(report);
    // From 60 up to 70 a potential anomaly follows the report. The report was added as a copy, not
    // moved, because it is still read here.
    if (h >= 60.0) {
      PotentialAnomaly p = FindingOfReport(report, kDegradationRunSource);
      p.description = "[EARLY WARNING] " + report.description;
      p.threshold = 0.6;
      p.margin = 0.6 - p.score;
      g.findings.emplace_back(std::move(p));
    }
    return g;
  }
  // The remaining band is health below 50. It yields a single critical report, and its log text is
  // written before the finding is dispatched.
  g.log_before.push_back("[DEGRADATION SCORER] CRITICAL: System health at " + StreamNumber(h) + "%!");
  report.confidence = 0.9;
  report.severity = "critical";
  report.description = "[CRITICAL] Severe system degradation detected";
  report.recommendation = "Immediate maintenance required";
  g.findings.emplace_back(std::move(report));
  return g;
}

}  // namespace Vantorix::CHE
