#pragma once
// The latest reconstruction errors of the LSTM autoencoder (at most 1000),
// their mean and population standard deviation, and the anomaly threshold
// derived from them. Not thread-safe: the model guards it.

#include <cstddef>
#include <cstdint>
#include <deque>

namespace Vantorix::CHE {

class LSTMErrorHistory {
 public:
  static constexpr std::size_t kCapacity = 1000;
  static constexpr double kDefaultThreshold = 0.1;

  // Appends an error, dropping the oldest beyond the capacity, and recomputes
  // mean and standard deviation. A non-finite error is not recorded: one NaN
  // would spoil every later statistic and threshold.
  void Record(double error);

  // Mean and standard deviation as read from a saved model, which does not
  // keep the values themselves; the next Record recomputes both.
  void RestoreStatistics(double mean, double std_dev);

  double Mean() const { return mean_; }
  double StdDev() const { return std_dev_; }
  const std::deque<double>& Values() const { return values_; }

  // 0.1 for an empty history. Otherwise, with maturity m = min(1, trained /
  // 10000): (1 - m)·1.2·P95 + m·(mean + (2.5 + 1.5·(1 - m))·std), mean and
  // std computed from the values held, P95 the value at index
  // min(n - 1, floor(0.95·n)) of the sorted values.
  double AnomalyThreshold(std::int64_t sequences_trained) const;

 private:
  std::deque<double> values_;
  double mean_ = 0;
  double std_dev_ = 0;
};

}  // namespace Vantorix::CHE
