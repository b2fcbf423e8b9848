// The health report: component and overall health, the degrading and
// critical components, and the insights of the engine's learning, the
// workload state, the failure forecasts and the current bottleneck.

#include <algorithm>

#include <fmt/format.h>

#include "Core/che/che_engine.h"
#include "Core/che/che_intelligent_analysis.h"
#include "Core/che/che_text.h"
#include "Core/che/pattern_memory.h"
#include "Core/shared-utils/logger.h"

namespace Vantorix::CHE {
namespace {

// The default stream form: at most six significant digits.
std::string WholeText(double value) { return fmt::format("{}", static_cast<long long>(value)); }

}  // namespace

// Works from the metrics alone, without engine state. Load costs up to 30 points at 100 %, and
// each degree above 70 costs 2 more: a CPU at 100 % and 95 degrees scores 100 - 30 - 50 = 20.
SystemHealthReport ScoreComponentHealth(const StateMetrics& m) {
  SystemHealthReport r;
  r.cpu_health = 100.0 - 0.3 * m.cpu_usage;
  if (m.cpu_temperature > 70.0) r.cpu_health -= 2.0 * (m.cpu_temperature - 70.0);
  r.memory_health = 100.0 - 0.3 * m.memory_utilization;
  r.gpu_health = 100.0 - 0.3 * m.gpu_usage;
  if (m.gpu_temperature > 70.0) r.gpu_health -= 2.0 * (m.gpu_temperature - 70.0);
  r.storage_health = m.disk_read_rate > 100.0 || m.disk_write_rate > 100.0 ? 80.0 : 100.0;
  // A constant, which adds 9 points to the overall figure whatever the traffic.
  r.network_health = 90.0;
  const double t = std::max(m.gpu_temperature, m.cpu_temperature);
  // The hotter of the two chips decides, and the bounds are strict, so exactly 70 still scores 80.
  // The lowest score is 30 and critical means below 30, so heat alone lists Thermal as degrading,
  // not critical.
  r.thermal_health = t > 80.0 ? 30.0 : t > 70.0 ? 60.0 : t > 60.0 ? 80.0 : 95.0;

  // The weights add up to 1, which keeps the result on the scale of its parts.
  r.overall_health = 0.25 * r.cpu_health + 0.2 * r.memory_health + 0.2 * r.gpu_health + 0.15 * r.storage_health +
                     0.1 * r.network_health + 0.1 * r.thermal_health;
  const double h = r.overall_health;
  // 0 is best and 4 worst; exactly 70 gives 1. It is set from the plain score, and the ensemble
  // blend in AddHealthInsights does not revise it.
  r.system_status = h < 30.0 ? 4 : h < 50.0 ? 3 : h < 70.0 ? 2 : h < 85.0 ? 1 : 0;

  // Storage and network are left out; their scores here do not go below 80 and 90, so neither
  // could reach the limit of 70.
  const std::pair<const char*, double> parts[] = {
      {"CPU", r.cpu_health}, {"Memory", r.memory_health}, {"GPU", r.gpu_health}, {"Thermal", r.thermal_health}};
  for (const auto& [name, health] : parts) {
    if (health < 70.0) {
      r.degrading_components.emplace_back(name);
      VLOG_INFO(CHE_ENGINE, "[DEGRADATION DETECTED] {} health at {}%", name, StreamNumber(health));
    }
  }
  // A component below 30 is already in the degrading list too, so it receives both a CRITICAL and
  // a WARNING line.
  for (const auto& [name, health] : parts) {
    if (health < 30.0) r.critical_components.emplace_back(name);
  }
  // The missing share of health: an overall figure of 82 gives 0.18.
  r.degradation_rate = (100.0 - r.overall_health) / 100.0;
  for (const std::string& name : r.critical_components) {
    r.insights.push_back("CRITICAL: Immediate attention needed for " + name);
  }
  for (const std::string& name : r.degrading_components) {
    r.insights.push_back("WARNING: Monitor degradation in " + name);
  }
  return r;
}

// Stays silent unless a component is degrading or overall health is below 70. It runs before the
// ensemble blend, so it logs the plain score.
void LogHealthSummary(const SystemHealthReport& r) {
  if (r.degrading_components.empty() && !(r.overall_health < 70.0)) return;
  VLOG_INFO(CHE_ENGINE, "\n[SYSTEM DEGRADATION ANALYSIS]");
  VLOG_INFO(CHE_ENGINE, "Overall System Health: {:.1f}%", r.overall_health);
  VLOG_INFO(CHE_ENGINE, "Degradation Rate: {}% per day", StreamNumber(r.degradation_rate * 100.0));
  VLOG_INFO(CHE_ENGINE, "Components Degrading: {}", r.degrading_components.size());
  if (!r.critical_components.empty()) VLOG_INFO(CHE_ENGINE, "WARNING: IMMEDIATE MAINTENANCE REQUIRED!");
}

void AddHealthInsights(SystemHealthReport& r, const HealthInputs& in) {
  const double p = in.learning_progress * 100.0;
  if (p < 25.0) r.insights.emplace_back("AI system still learning - assessment improving over time");
  if (p > 75.0) r.insights.emplace_back("AI models well-trained - high confidence in assessment");
  if (in.ensemble_figure) {
    const double s = *in.ensemble_figure * 100.0;
    // The figure counts against health, with double weight past half progress. At 60 % progress,
    // health of 80 and a figure of 0.3 become 0.6 * 80 + 0.4 * 70 = 76.
    const double w = p > 50.0 ? 0.4 : 0.2;
    r.overall_health = (1.0 - w) * r.overall_health + w * (100.0 - s);
    r.insights.push_back("Ensemble confidence: " + WholeText(s) + "%");
  }
  r.insights.push_back("Learning Progress: " + WholeText(p) + "%");
  r.insights.push_back("Patterns Learned: " + std::to_string(in.pattern_count));
  r.insights.push_back("False Positive Rate: " + WholeText((1.0 - in.learning_confidence) * 100.0) + "%");
  r.insights.push_back(std::string("Current State: ") + SystemStateName(in.state));
  for (const ComponentForecast& f : in.forecasts) {
    // Written as a negated comparison so that a NaN probability is skipped as well.
    if (!(f.failure_probability > 0.3)) continue;
    r.insights.push_back(f.component + ": " + f.primary_action + " (Risk: " + WholeText(f.failure_probability * 100.0) +
                         "%, " + "Confidence: " + WholeText(f.confidence * 100.0) + "%)");
    // A risk of 0.35 gets only its line, 0.5 also marks the component degrading and 0.7 critical.
    // The CRITICAL and WARNING lines were written during scoring, so names added here get none.
    if (f.failure_probability > 0.6) {
      r.critical_components.push_back(f.component);
    } else if (f.failure_probability > 0.4) {
      r.degrading_components.push_back(f.component);
    }
  }
  // The severity is the softened one: a CPU at 60 % explained by compiling drops to 24 and is left
  // out.
  if (in.bottleneck && in.bottleneck->severity > 30.0) {
    r.insights.push_back("Bottleneck: " + in.bottleneck->component + " (" + WholeText(in.bottleneck->severity) +
                         "% severity)");
    if (!in.bottleneck->recommendation.empty()) r.insights.push_back(in.bottleneck->recommendation);
  }
  // The calculator's score is a percentage already.
  if (in.assessment_score) r.insights.push_back("Assessment confidence: " + WholeText(*in.assessment_score) + "%");
}

// Scoring comes first because the insights are appended to its lists and the blend starts from its
// overall figure. Everything the engine contributes is gathered into one HealthInputs before that
// step.
SystemHealthReport CHEEngine::GenerateIntelligentHealthReport(const StateMetrics& metrics) {
  SystemHealthReport r = ScoreComponentHealth(metrics);
  LogHealthSummary(r);
  const LearningPhaseInfo info = GetLearningPhaseInfo();
  HealthInputs in;
  in.learning_progress = info.learningProgress;
  in.learning_confidence = info.confidenceScore;
  in.ensemble_figure = EnsembleHealthFigure();
  if (const auto patterns = pattern_memory_) in.pattern_count = patterns->GetPatternCount();
  in.state = DetectorState().value_or(SystemState::IDLE);
  // The nested analyses only read: the engine's own runs make their
  // proposals once.
  in.forecasts = ReportForecasts(metrics);
  // The analyzer serves only as a switch here; the engine runs the analysis itself.
  if (bottleneck_analyzer_) in.bottleneck = AnalyzeBottlenecksIntelligent(metrics, AnalysisMode::kReportOnly);
  in.assessment_score = AssessModelConfidence(false);
  AddHealthInsights(r, in);
  return r;
}

// The const covers the scorer only; the engine's method it calls is not const.
SystemHealthReport DegradationScorer::GenerateHealthReport(const StateMetrics& metrics) const {
  return engine_.GenerateIntelligentHealthReport(metrics);
}

}  // namespace Vantorix::CHE
