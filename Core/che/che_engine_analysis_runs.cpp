// The periodic whole-machine runs: bottleneck, failure prediction and
// degradation, each graded (che_analysis_grading) into nothing, log records,
// potential anomalies for the alert pipeline or reports for the alert gate.
//
// The runs come every 20 samples, a minute or more apart on a real machine,
// so the alert pipeline's gap-based persistence tracking would see each of
// their findings as new. Their potential anomalies carry instead how long
// the runs have found the same source and component in an unbroken series.

#include <variant>

#include "Core/che/che_analysis_grading.h"
#include "Core/che/che_engine.h"
#include "Core/shared-utils/logger.h"

namespace Vantorix::CHE {
namespace {

constexpr const char* kBottleneckComponents[] = {"CPU", "Memory", "GPU", "Disk", "Network"};

std::string SeriesKey(const char* source, const std::string& component) {
  return std::string(source) + ":" + component;
}

// Writes the grade's records around its findings, each potential anomaly
// carrying the series' time.
void Dispatch(CHEEngine& engine, RunGrade& grade, std::int32_t sustained) {
  for (const std::string& line : grade.log_before) VLOG_DEBUG(CHE_ENGINE, "{}", line);
  for (auto& finding : grade.findings) {
    if (auto* potential = std::get_if<CHEEngine::PotentialAnomaly>(&finding)) {
      potential->sustained_seconds = sustained;
      engine.StorePotentialAnomaly(*potential);
    } else {
      engine.CreateAlertFromAnomaly(std::get<CHEEngine::AnomalyReport>(finding));
    }
  }
  for (const std::string& line : grade.log) VLOG_DEBUG(CHE_ENGINE, "{}", line);
}

}  // namespace

void CHEEngine::RunBottleneckAnalysis(const StateMetrics& metrics) {
  const auto analyzer = bottleneck_analyzer_;
  if (!analyzer) return;
  const BottleneckAnalysis a = analyzer->Analyze(metrics);
  RunGrade grade = GradeBottleneck(a, a.confidence, clock_.UnixSeconds());
  // Only the resource found goes on with its series.
  for (const char* name : kBottleneckComponents) {
    if (!grade.found || a.component != name) RunSeriesSeconds(SeriesKey(kBottleneckRunSource, name), false);
  }
  if (!grade.found) return;
  Dispatch(*this, grade, RunSeriesSeconds(SeriesKey(kBottleneckRunSource, a.component), true));
}

void CHEEngine::RunFailurePrediction(const StateMetrics& metrics) {
  const auto predictor = failure_predictor_;
  if (!predictor) return;
  for (const char* name : {"CPU", "Memory", "GPU", "Disk"}) {
    const FailurePrediction f = predictor->PredictFailure(metrics, name);
    RunGrade grade = GradeFailureForecast(name, f, clock_.UnixSeconds());
    Dispatch(*this, grade, RunSeriesSeconds(SeriesKey(kFailureRunSource, name), grade.found));
  }
}

void CHEEngine::RunDegradationAnalysis(const StateMetrics& metrics) {
  const auto scorer = degradation_scorer_;
  if (!scorer) return;
  RunGrade grade = GradeHealthReport(scorer->GenerateHealthReport(metrics), clock_.UnixSeconds());
  Dispatch(*this, grade, RunSeriesSeconds(SeriesKey(kDegradationRunSource, "System"), grade.found));
}

void CHEEngine::ProposeBottleneck() {
  // The analysis submits its proposal itself.
  if (const auto analyzer = bottleneck_analyzer_) analyzer->Analyze(current_metrics_.LastSample());
}

void CHEEngine::RunPeriodicAnalysis() {
  // Without any of the analysers there is nothing to run.
  if (!bottleneck_analyzer_ && !failure_predictor_ && !degradation_scorer_) return;
  const StateMetrics metrics = GetCurrentMetrics();
  VLOG_DEBUG(CHE_ENGINE, "\n[CHE INTELLIGENT ANALYSIS] Running system analysis...");
  VLOG_DEBUG(CHE_ENGINE, "[CHE] Running bottleneck detection...");
  // A bottleneck is judged on the newest sample's own figures, the other
  // runs on the interval's.
  RunBottleneckAnalysis(current_metrics_.LastSample());
  VLOG_DEBUG(CHE_ENGINE, "[CHE] Running failure prediction...");
  RunFailurePrediction(metrics);
  VLOG_DEBUG(CHE_ENGINE, "[CHE] Running system degradation analysis...");
  RunDegradationAnalysis(metrics);
  VLOG_DEBUG(CHE_ENGINE, "[CHE INTELLIGENT ANALYSIS] Analysis complete\n");
}

}  // namespace Vantorix::CHE
