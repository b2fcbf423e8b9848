// The model stages of the per-sample pipeline: the LSTM's training schedule
// of the per-sample checks, the model scores of a sample and the learning
// that follows the anomaly decision.

#include "Core/che/che_engine.h"
#include "Core/che/lstm_network.h"
#include "Core/shared-utils/logger.h"

namespace Vantorix::CHE {

void CHEEngine::ScheduleLstmTraining(std::int64_t t) {
  const auto lstm = lstm_network_;
  if (!lstm || t < 100) return;
  const std::int64_t interval = LstmTrainingInterval(t);
  const std::int64_t last = last_lstm_training_sample_.load();
  if (lstm_first_training_done_) {
    if (t - last < interval) return;
  } else {
    lstm_first_training_done_ = true;
  }
  if (lstm->IsTraining()) return;
  VLOG_DEBUG(CHE_ENGINE, "[CHE] Starting LSTM training at sample {} (last trained at sample {}, interval: {})", t, last,
             interval);
  VLOG_DEBUG(CHE_ENGINE, "[CHE DEBUG] About to call StartTraining() at sample {}", t);
  VLOG_DEBUG(CHE_ENGINE, "[CHE DEBUG] lstm_network_ pointer: {}", static_cast<const void*>(lstm.get()));
  VLOG_DEBUG(CHE_ENGINE, "[CHE DEBUG] lstm_network_ valid: YES");
  VLOG_DEBUG(CHE_ENGINE, "[CHE DEBUG] Calling StartTraining() NOW at sample {}...", t);
  // It may decline (too few sequences buffered); the sample counts all the same.
  lstm->StartTraining();
  VLOG_DEBUG(CHE_ENGINE, "[CHE DEBUG] StartTraining() returned successfully at sample {}", t);
  last_lstm_training_sample_.exchange(t);
  SaveLearningProgressToDatabase();
}

}  // namespace Vantorix::CHE
