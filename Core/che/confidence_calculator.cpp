/*
 * Turns up to five optional figures into one weighted mean clamped to 0 to 100, from which the
 * risk text and the advice text are chosen. The constructor scales the weights to sum to 1 first,
 * and Assess relies on that when all five figures are supplied. The mutex is not recursive, so a
 * member that holds it must not call another public member.
 */
#include "Core/che/confidence_calculator.h"

#include <algorithm>
#include <cmath>

namespace Vantorix::CHE {
namespace {

const char* RiskLevel(double score) {
  if (score >= 90.0) return "Very High";
  if (score >= 75.0) return "High";
  if (score >= 50.0) return "Medium";
  if (score >= 25.0) return "Low";
  return "Very Low";
}

// Falls through to a milder text when too few figures are above 0: a score of 95 with two active
// figures gives "Monitor closely", with one only "Continue monitoring".
const char* Recommendation(double score, std::int32_t active) {
  if (score >= 90.0 && active >= 4) return "Critical issue detected. Immediate action recommended.";
  if (score >= 75.0 && active >= 3) return "Significant anomaly detected. Investigation recommended.";
  if (score >= 50.0 && active >= 2) return "Potential issue detected. Monitor closely.";
  if (score >= 25.0) return "Minor deviation detected. Continue monitoring.";
  return "System operating normally.";
}

}  // namespace

ConfidenceCalculator::ConfidenceCalculator() { NormalizeWeights(); }

void ConfidenceCalculator::SetDbHandler(Database::DbOperationsHandler* handler) {
  std::lock_guard lock(mutex_);
  db_handler_ = handler;
}

ConfidenceAssessment ConfidenceCalculator::Assess(const ComponentScores& scores) const {
  std::lock_guard lock(mutex_);
  ConfidenceAssessment a;
  a.scores = scores;
  double sum = 0.0;
  double weight = 0.0;
  std::size_t supplied = 0;
  for (std::size_t i = 0; i < scores.figures.size(); ++i) {
    const auto& figure = scores.figures[i];
    // A figure that is not a number is as good as not supplied.
    if (!figure || !std::isfinite(*figure)) continue;
    // With only the first two figures supplied, at 80 and 40, sum is 28 and weight 0.45, so the
    // mean is about 62.2.
    sum += weights_[i] * *figure;
    weight += weights_[i];
    ++supplied;
    if (*figure > 0.0) ++a.active_components;
  }
  // All five supplied: the plain weighted sum (the weights already sum to 1).
  const double s = supplied == scores.figures.size() ? sum : weight > 0.0 ? sum / weight : 0.0;
  // The figures are not range-checked on the way in, so the mean can leave the scale.
  a.score = std::min(std::max(s, 0.0), 100.0);
  a.exceeds_threshold = a.score >= alert_threshold_;
  a.risk_level = RiskLevel(a.score);
  a.recommendation = Recommendation(a.score, a.active_components);
  return a;
}

CurrentConfidence ConfidenceCalculator::GetCurrentConfidence() const {
  std::lock_guard lock(mutex_);
  CurrentConfidence c;
  c.figures[4] = alert_threshold_;
  return c;
}

void ConfidenceCalculator::NormalizeWeights() {
  std::lock_guard lock(mutex_);
  double sum = 0.0;
  for (double w : weights_) sum += w;
  // Written as a negation so that a NaN sum also leaves the weights as they are.
  if (!(sum > 0.0)) return;
  for (double& w : weights_) w /= sum;
}

}  // namespace Vantorix::CHE
