#pragma once
// How the engine's periodic runs grade the answers of its whole-machine
// analyses: into nothing, log records, potential anomalies for the alert
// pipeline's validation, or reports for the alert gate. Pure but for the
// fresh anomaly ids: the run dispatches what the grade lists, in its order.

#include <cstdint>
#include <string>
#include <variant>
#include <vector>

#include "Core/che/che_intelligent_analysis.h"
#include "Core/che/engine_records.h"
#include "Core/che/failure_predictor.h"

namespace Vantorix::CHE {

struct RunGrade {
  std::vector<std::string> log_before;  // DEBUG records written before the findings
  // In order: each potential anomaly goes to StorePotentialAnomaly, each
  // report to CreateAlertFromAnomaly.
  std::vector<std::variant<PotentialAnomaly, AnomalyReport>> findings;
  std::vector<std::string> log;  // DEBUG records written after the findings
  // Whether the analysis found its source and component at all: their
  // series of runs goes on, else it ends.
  bool found = false;
};

inline constexpr const char* kBottleneckRunSource = "BOTTLENECK_ANALYZER";
inline constexpr const char* kFailureRunSource = "FAILURE_PREDICTOR";
inline constexpr const char* kDegradationRunSource = "DEGRADATION_SCORER";

// now_s: whole seconds since 1970, every finding's time stamp. A
// bottleneck's findings carry its evidence (BottleneckConfidence).
RunGrade GradeBottleneck(const BottleneckAnalysis& analysis, double confidence, std::int64_t now_s);
// One component's forecast: early warning signs (above 0.4 at a confidence
// above 0.5), a strong finding (above 0.6 at above 0.65: an early-warning
// potential anomaly within a week, else a report for the alert gate), a log
// record above 0.2, or nothing.
RunGrade GradeFailureForecast(const std::string& component, const FailurePrediction& forecast, std::int64_t now_s);
RunGrade GradeHealthReport(const SystemHealthReport& report, std::int64_t now_s);

}  // namespace Vantorix::CHE
