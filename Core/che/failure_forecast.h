#pragma once
// The failure forecast of one main component ("CPU", "Memory", "GPU",
// "Disk"): a base risk from temperatures and memory pressure, whose
// confidence is measured from how far the reading is past the rule's fixed
// limit, then the corrections of the LSTM, the workload state, the alert
// pipeline, the confidence calculator (for what the models added only), the
// user's feedback and the metric baselines; and the "failure_risk" proposal
// of a risk that stays high.
//
// The alert pipeline sees the forecast's evidence: its confidence as a
// percentage, one correlated signal and one agreeing model for the base rule
// and for each risk factor, and how long the engine's own runs have seen the
// risk above 0.6 (filled in by the engine). A reading seen once is halved
// there; a corroborated, lasting one can pass.
//
// Thread safety: the functions are pure; the pipeline callback runs on the
// caller's thread.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "Core/che/alert_pipeline.h"
#include "Core/che/che_decision_manager.h"
#include "Core/che/failure_predictor.h"
#include "Core/che/state_metrics.h"
#include "Core/shared-utils/clock.h"

namespace Vantorix::CHE {

// The confidence of a base rule's reading: just past its limit, and as far
// past it as the rule's span (and beyond).
inline constexpr double kMeasuredConfidenceAtLimit = 0.6;
inline constexpr double kMeasuredConfidenceFull = 0.95;

struct ForecastInputs {
  // The LSTM's anomaly score (0 to 100) of the record; empty without a
  // trained LSTM.
  std::optional<double> lstm_score;
  SystemState state = SystemState::IDLE;  // the detector's; IDLE without one
  // The alert pipeline's verdict on the candidate; empty without a pipeline.
  std::function<PipelineResult(const AnomalyContext&)> pipeline;
  // The confidence calculator's score (0 to 100); empty without a calculator
  // or without a figure to give it.
  std::optional<double> assessment_score;
  // The user's verdicts, once feedback learning has them and the learning
  // phase is past half its way.
  struct Feedback {
    std::int32_t false_positives = 0;
    std::int32_t true_positives = 0;
    std::int32_t component_verdicts = 0;  // for this component
    std::optional<double> component_factor;
  };
  std::optional<Feedback> feedback;
  // The component's "<name>_health" statistics entry, when there is one.
  struct Baseline {
    std::int32_t count = 0;
    double mean = 0.0;
    double std_dev = 0.0;
  };
  std::optional<Baseline> baseline;
};

// The forecast; calls the pipeline at most once (when the risk is above 0.6
// at that step).
FailurePrediction ForecastFailure(const StateMetrics& metrics, const std::string& component,
                                  const ForecastInputs& inputs);
// The pipeline candidate of a forecast at probability p with the risk
// factors found so far; sustained_seconds is left 0 for the caller.
AnomalyContext MakeFailureCandidate(const FailurePrediction& forecast, double p, SystemState state);
// The "failure_risk" proposal of a forecast of 0.35 or more; empty below.
std::optional<ProposedEvent> MakeFailureProposal(const FailurePrediction& forecast, const Clock& clock);

}  // namespace Vantorix::CHE
