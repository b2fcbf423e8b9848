// The engine's failure forecast of one component: what it consults of the
// engine's members, and the forecasts the health report reads.

#include "Core/che/alert_pipeline.h"
#include "Core/che/che_engine.h"
#include "Core/che/failure_forecast.h"
#include "Core/che/feedback_learning.h"
#include "Core/che/lstm_network.h"

namespace Vantorix::CHE {
namespace {

// The series of a risk above 0.6, which the pipeline's temporal stage reads.
std::string RiskSeriesKey(const std::string& component) { return "FAILURE_RISK:" + component; }

// A component without an entry keeps the defaults for its verdicts and factor; the overall
// positives are filled in regardless.
std::optional<ForecastInputs::Feedback> FeedbackOf(const FeedbackLearning& learning, const std::string& component) {
  const FeedbackStatistics stats = learning.GetStatistics();
  ForecastInputs::Feedback f;
  f.false_positives = stats.false_positives;
  f.true_positives = stats.true_positives;
  if (const auto it = stats.feedback_by_component.find(component); it != stats.feedback_by_component.end()) {
    f.component_verdicts = it->second;
  }
  if (const auto it = stats.component_factors.find(component); it != stats.component_factors.end()) {
    f.component_factor = it->second;
  }
  return f;
}

}  // namespace

// The mode decides whether the call leaves traces. An engine run uses the calls that advance the
// LSTM and the risk series and may submit a proposal; a report takes the peek and preview
// counterparts, so asking for a report does not alter later forecasts.
FailurePrediction CHEEngine::PredictFailureIntelligent(const StateMetrics& metrics, const std::string& component,
                                                       AnalysisMode mode) {
  const bool run = mode == AnalysisMode::kEngineRun;
  ForecastInputs in;
  if (const auto lstm = lstm_network_; lstm && lstm->IsTrained()) {
    // A report scores without feeding the LSTM or counting a prediction.
    in.lstm_score = run ? lstm->GetAnomalyScore(metrics) : lstm->PeekAnomalyScore(metrics);
  }
  in.state = DetectorState().value_or(SystemState::IDLE);
  // Set inside the callback and read after ForecastFailure returns, to tell whether the pipeline
  // was asked at all.
  bool consulted = false;
  const std::string series = RiskSeriesKey(component);
  if (const auto pipeline = alert_pipeline_) {
    // Captures this function's locals by reference, so the callback must not be kept beyond this
    // call. Only the pipeline handle is copied.
    in.pipeline = [&, pipeline](const AnomalyContext& candidate) {
      consulted = true;
      AnomalyContext lasting = candidate;
      if (run) {
        // The series is extended first, because the pipeline has to see how long the risk has
        // lasted, this run included.
        lasting.sustained_seconds = RunSeriesSeconds(series, true);
        return pipeline->ProcessAnomaly(lasting);
      }
      lasting.sustained_seconds = PeekRunSeriesSeconds(series);
      return pipeline->PreviewAnomaly(lasting);
    };
  }
  in.assessment_score = AssessModelConfidence(true);
  // Feedback joins only past half of the phase's progress; exactly 0.5 is still too early.
  if (const auto learning = feedback_learning_; learning && GetLearningPhaseInfo().learningProgress * 100.0 > 50.0) {
    in.feedback = FeedbackOf(*learning, component);
  }
  // The key is the component's name plus a suffix, such as "CPU_health"; without a baseline the
  // input stays unset.
  if (const auto entry = GetMetricBaseline(component + "_health")) {
    in.baseline = ForecastInputs::Baseline{entry->count, entry->mean, entry->std_dev};
  }
  FailurePrediction f = ForecastFailure(metrics, component, in);
  if (run) {
    // A run that did not see the risk above 0.6 ends its series.
    if (!consulted) RunSeriesSeconds(series, false);
    // An empty result means there is nothing to propose.
    if (const auto event = MakeFailureProposal(f, clock_)) SubmitProposal(*event);
  }
  return f;
}

// Without a failure predictor the list is empty, and the health report then adds no forecast
// lines.
std::vector<ComponentForecast> CHEEngine::ReportForecasts(const StateMetrics& metrics) {
  std::vector<ComponentForecast> forecasts;
  const auto predictor = failure_predictor_;
  if (!predictor) return forecasts;
  // The order here is the order of the forecast lines in the report.
  for (const char* name : {"CPU", "Memory", "GPU", "Disk"}) {
    const FailurePrediction f = predictor->PredictFailure(metrics, name, AnalysisMode::kReportOnly);
    forecasts.push_back({name, f.failure_probability, f.confidence, f.primary_action});
  }
  return forecasts;
}

}  // namespace Vantorix::CHE
