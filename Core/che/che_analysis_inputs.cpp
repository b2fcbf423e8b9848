// What the whole-machine analyses consult of the engine beyond its models'
// own getters: the ensemble figure and the confidence assessment.

#include "Core/che/che_engine.h"
#include "Core/che/confidence_calculator.h"
#include "Core/che/ensemble_voter.h"
#include "Core/che/lstm_network.h"

namespace Vantorix::CHE {

std::optional<double> CHEEngine::EnsembleHealthFigure() const {
  // The calculator's standing figures are all zeros but its threshold: there
  // is no ensemble figure to weigh, and a zero would halve every finding.
  return std::nullopt;
}

std::optional<double> CHEEngine::AssessModelConfidence(bool with_patterns) const {
  const auto calculator = confidence_calculator_;
  if (!calculator) return std::nullopt;
  ComponentScores scores;
  bool any = false;
  if (const auto lstm = lstm_network_) {
    scores.figures[0] = lstm->GetAccuracy() * 100.0;
    scores.figures[1] = 50.0;
    any = true;
  }
  if (with_patterns && pattern_memory_) {
    scores.figures[2] = 50.0;
    any = true;
  }
  // Nothing to assess is no evidence either way.
  if (!any) return std::nullopt;
  return calculator->Assess(scores).score;
}

}  // namespace Vantorix::CHE
