// The model stages of the per-sample pipeline: the LSTM's training schedule
// of the per-sample checks, the model scores of a sample and the learning
// that follows the anomaly decision.

#include <fmt/format.h>

#include "Core/che/che_engine.h"
#include "Core/che/che_text.h"
#include "Core/che/lstm_network.h"
#include "Core/shared-utils/logger.h"

namespace Vantorix::CHE {
namespace {

bool InTraceWindow(std::int64_t total) { return total >= 995 && total <= 1005; }

}  // namespace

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

double CHEEngine::LstmScore(const TelemetryData& data, std::int64_t total) {
  // Once per batch: the score describes the whole current record, so the
  // batch's other metrics carry 0.
  const auto lstm = lstm_network_;
  if (!lstm || !data.last_of_batch) return 0.0;
  const bool trace = InTraceWindow(total);
  if (trace) VLOG_DEBUG(CHE_ENGINE, "[CHE DEBUG] Sample {}: Starting LSTM analysis", total);
  if (trace) VLOG_DEBUG(CHE_ENGINE, "[CHE DEBUG] Sample {}: About to call lstm GetAnomalyScore", total);
  // The prediction runs (it feeds the LSTM's own sequence and training
  // schedule), but an autoencoder that has never been trained reconstructs
  // with its initial weights: its error is no finding, so the score counts
  // from the first training on.
  const double prediction = lstm->GetAnomalyScore(GetCurrentMetrics());
  const double score = lstm->IsTrained() ? prediction : 0.0;
  if (trace) {
    VLOG_DEBUG(CHE_ENGINE, "[CHE DEBUG] Sample {}: LSTM GetAnomalyScore returned: {}", total, StreamNumber(score));
    VLOG_DEBUG(CHE_ENGINE, "[CHE DEBUG] Sample {}: LSTM analysis completed", total);
  }
  return score;
}

void CHEEngine::FeedLstmSample() {
  if (const auto lstm = lstm_network_) lstm->AddSample(GetCurrentMetrics());
}

void CHEEngine::WriteProgressLine(std::int64_t total) {
  const std::int32_t phase = learning_phase_.load();
  const std::int64_t in_phase = samples_in_phase_.load();
  const std::int64_t required = PhaseSamplesRequired(phase);
  const double percent = required > 0 ? static_cast<double>(in_phase) / static_cast<double>(required) * 100.0 : 0.0;
  VLOG_DEBUG(CHE_ENGINE, "[CHE PROGRESS] Phase {} ({}) - {}/{} ({:.1f}%) - Total: {}, Anomalies: {}, Queue: {}", phase,
             PhaseName(phase), in_phase, required, percent, total, anomalies_detected_.load(), QueuedItems());
}

}  // namespace Vantorix::CHE
