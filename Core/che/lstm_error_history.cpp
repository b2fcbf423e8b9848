/*
 * Keeps a sliding window of errors and derives a threshold from it that shifts from a percentile
 * rule to a mean-and-deviation rule as training advances. Record refreshes the stored mean and
 * deviation, while AnomalyThreshold recomputes its own from the window.
 */
#include "Core/che/lstm_error_history.h"

#include <algorithm>
#include <cmath>
#include <vector>

namespace Vantorix::CHE {

namespace {

struct Moments {
  double mean = 0;
  double std_dev = 0;
};

Moments MomentsOf(const std::deque<double>& values) {
  if (values.empty()) return {};
  const auto n = static_cast<double>(values.size());
  double sum = 0;
  for (const double v : values) sum += v;
  const double mean = sum / n;
  double squares = 0;
  for (const double v : values) squares += (v - mean) * (v - mean);
  return {mean, std::sqrt(squares / n)};
}

}  // namespace

void LSTMErrorHistory::Record(double error) {
  if (!std::isfinite(error)) return;
  values_.push_back(error);
  while (values_.size() > kCapacity) values_.pop_front();
  const Moments moments = MomentsOf(values_);
  mean_ = moments.mean;
  std_dev_ = moments.std_dev;
}

void LSTMErrorHistory::RestoreStatistics(double mean, double std_dev) {
  mean_ = mean;
  std_dev_ = std_dev;
}

double LSTMErrorHistory::AnomalyThreshold(std::int64_t sequences_trained) const {
  // Restored statistics do not fill the window, so after RestoreStatistics alone the default still
  // applies.
  if (values_.empty()) return kDefaultThreshold;
  const Moments moments = MomentsOf(values_);
  const double maturity = std::clamp(static_cast<double>(sequences_trained) / 10000.0, 0.0, 1.0);
  // At 2500 trained sequences maturity is 0.25 and k is 3.625.
  const double k = 2.5 + 1.5 * (1.0 - maturity);
  std::vector<double> sorted(values_.begin(), values_.end());
  std::sort(sorted.begin(), sorted.end());
  const std::size_t n = sorted.size();
  // For n = 1000 the index is 950; the cap at n - 1 keeps it inside the array.
  const auto index = std::min(n - 1, static_cast<std::size_t>(std::floor(0.95 * static_cast<double>(n))));
  const double p95 = sorted[index];
  return (1.0 - maturity) * 1.2 * p95 + maturity * (moments.mean + k * moments.std_dev);
}

}  // namespace Vantorix::CHE
