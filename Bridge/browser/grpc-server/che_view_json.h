#pragma once
// The engine's status views as JSON text, written by hand in the fixed key
// order the user interface reads: learning stages, statistics with the alert
// pipeline, learning-phase status, the ensemble, feedback, thresholds and the
// summary that nests them all.
//
// Every string goes through the shared escaper and every double is written
// as printf "%g" writes it, a non-finite one as 0, so a view always parses.
// Pure functions of their arguments: any thread may call them at once.

#include <cstdint>
#include <functional>
#include <string>

#include "Core/che/engine_records.h"

namespace vantorix::service {

// {"error":<text>}
std::string ViewErrorJson(const std::string& text);

std::string LearningProgressJson(const Vantorix::CHE::LearningStages& stages);
std::string StatisticsJson(const Vantorix::CHE::Statistics& statistics,
                           const Vantorix::CHE::AlertPipelineStats& pipeline);
// "inactive" with nothing processed, else "healthy" above 70, "warning"
// above 30 and "critical" below.
const char* PipelineStageStatus(const Vantorix::CHE::PipelineStageStats& stage);
std::string StatusJson(const Vantorix::CHE::LearningPhaseInfo& info);

// The mean of the five confidences: "ALERT" from 70, "MONITOR" from 40,
// else "UNKNOWN".
const char* EnsembleConsensus(double mean_confidence);
std::string EnsembleJson(const Vantorix::CHE::SystemStateSummary& summary);

struct FeedbackFigures {
  std::int32_t total_feedback = 0;
  std::int32_t model_updates = 0;
  double accuracy = 0.0;  // a fraction up to 1.5, else a percent
  double false_positive_rate = 0.0;
};
std::string FeedbackJson(const FeedbackFigures& figures);

struct ThresholdFigures {
  std::string current_state = "Working";
  std::int32_t total = 0;
  std::int32_t learning = 0;
  std::int32_t stable = 0;
};
std::string ThresholdsJson(const ThresholdFigures& figures);

// The summary's parts, built in this order. The first three propagate what
// they throw; a throw from one of the next three leaves {} in its place.
struct SummaryParts {
  std::function<std::string()> status;
  std::function<std::string()> statistics;
  std::function<std::string()> learning_progress;
  std::function<std::string()> decision_records;
  std::function<std::string()> ensemble;
  std::function<std::string()> thresholds;
  std::function<std::string()> feedback;
};
// {"status":..,"statistics":..,"learningProgress":..,"v2Ensemble":..,
// "v2Thresholds":..,"v2Feedback":..,"decisionRecords":..}; an empty part
// is written as {}.
std::string ComposeSummaryJson(const SummaryParts& parts);

}  // namespace vantorix::service
