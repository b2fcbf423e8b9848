/*
 * Derives the displayed training figures from the accuracy reading and the sample totals, not from
 * the model's weights or errors. Each call compares the loss with the values in LstmTrend and then
 * overwrites them, so the results also depend on how often it is called.
 */
#include "Core/che/lstm_statistics.h"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

namespace Vantorix::CHE {
namespace {

constexpr double kStartLearningRate = 0.001;
constexpr std::int64_t kFirstTrainingAt = 120;

}  // namespace

std::int64_t LstmTrainingInterval(std::int64_t total_samples) {
  if (total_samples < 1000) return 300;
  if (total_samples < 5000) return 500;
  return 800;
}

LstmFigures ComputeLstmFigures(const LstmReadings& readings, std::int64_t total, std::int64_t last_training,
                               LstmTrend& trend) {
  LstmFigures f;
  f.processed_samples = readings.predictions;
  f.training = readings.training;
  f.batches_processed = readings.iterations;
  f.validation_accuracy = readings.accuracy;
  // An accuracy of 0.85 gives a loss of 0.15 and a reconstruction error of 0.075; without an
  // accuracy the loss is 0.5.
  const double loss = readings.accuracy > 0.0 ? 1.0 - readings.accuracy : 0.5;
  f.training_loss = loss;
  f.reconstruction_error = loss * 0.5;

  // How much the loss moved: while a training run adds batches, the size of
  // one step at the starting rate; otherwise the change since the last call.
  if (readings.training && readings.iterations > trend.previous_batches) {
    f.gradient_norm = loss * kStartLearningRate * 10.0;
  } else if (trend.previous_loss >= 0.0) {
    f.gradient_norm = std::fabs(loss - trend.previous_loss);
  } else {
    f.gradient_norm = loss * 0.1;
  }
  trend.previous_loss = loss;
  trend.previous_batches = readings.iterations;

  // Decays from 0.01 to about 0.0037 at 100,000 samples, and stops at 0.0001.
  double rate = std::max(0.01 * std::exp(-static_cast<double>(total) / 100000.0), 0.0001);
  if (std::fabs(loss - trend.stagnation_loss) < 0.001) {
    // Halving starts at the eleventh call in a row with a steady loss. It does not build up, as
    // the rate is computed afresh each time.
    if (++trend.stagnation_count > 10) rate *= 0.5;
  } else {
    trend.stagnation_count = 0;
  }
  trend.stagnation_loss = loss;
  f.learning_rate = rate;

  std::int64_t until = 0;
  const std::int64_t interval = LstmTrainingInterval(total);
  if (total < 100) {
    until = kFirstTrainingAt - total;
  } else if (readings.training) {
    until = 0;
  } else if (last_training != 0) {
    // The interval follows the current total, so the countdown can jump: after a start at 900, 210
    // samples remain at 990 but 400 at 1000.
    until = std::max<std::int64_t>(last_training + interval - total, 0);
  } else {
    until = std::max<std::int64_t>(kFirstTrainingAt - total, 0);
  }
  // The clamp makes the value fit 32 bits before the cast.
  f.samples_until_next_training = static_cast<std::int32_t>(std::clamp<std::int64_t>(until, 0, 1'000'000'000));

  const std::int32_t figure = f.samples_until_next_training;
  if (figure >= 1 && figure <= 49 && figure != trend.last_logged_until) {
    f.log_line =
        total < kFirstTrainingAt
            ? fmt::format("[CHE] First LSTM training in {} samples (current: {}, training at: 120)", figure, total)
            : fmt::format("[CHE] Next LSTM training in {} samples (current: {}, training at: {})", figure, total,
                          last_training + interval);
    trend.last_logged_until = figure;
  } else if (figure > 50) {
    // Forgetting the last figure lets the next countdown log the same numbers again.
    trend.last_logged_until = -1;
  }
  return f;
}

}  // namespace Vantorix::CHE
