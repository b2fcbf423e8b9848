#pragma once
// The LSTM's figures as the engine's statistics show them, from the LSTM's
// own readings and the engine's sample counts. The trend holds what the
// figures compare with between two calls; its owner guards it.

#include <cstdint>
#include <string>

namespace Vantorix::CHE {

struct LstmReadings {
  std::int32_t predictions = 0;
  bool training = false;
  double accuracy = 0.0;  // 0 to 1
  std::int32_t iterations = 0;
};

struct LstmTrend {
  double previous_loss = -1.0;  // negative before the first call
  std::int32_t previous_batches = 0;
  double stagnation_loss = 0.0;
  std::int32_t stagnation_count = 0;
  std::int32_t last_logged_until = -1;
};

struct LstmFigures {
  double training_loss = 0.0;
  double reconstruction_error = 0.0;
  std::int32_t processed_samples = 0;
  std::int32_t batches_processed = 0;
  double learning_rate = 0.001;
  double gradient_norm = 0.0;
  double validation_accuracy = 0.0;
  bool training = false;
  std::int32_t samples_until_next_training = 0;
  std::string log_line;  // empty when nothing is to be logged
};

// The samples between two training starts at this total.
std::int64_t LstmTrainingInterval(std::int64_t total_samples);

// total: the engine's total samples; last_training: the total at which the
// last training started (0 before the first).
LstmFigures ComputeLstmFigures(const LstmReadings& readings, std::int64_t total, std::int64_t last_training,
                               LstmTrend& trend);

}  // namespace Vantorix::CHE
