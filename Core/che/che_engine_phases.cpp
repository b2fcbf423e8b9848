// The learning phases: the advance rule, run by the worker after every item,
// and the two progress reports in the log, the metrics dashboard and the
// neural evolution status.
//
// The dashboard is due on every multiple of 100 samples. A sample is a whole
// batch, so the total stays at a multiple while the next batch's items pass;
// the dashboard is written once, by the item that moved the total there.

#include <string>

#include "Core/che/che_engine.h"
#include "Core/che/che_text.h"
#include "Core/che/lstm_network.h"
#include "Core/che_v3/neural_migration.h"
#include "Core/shared-utils/logger.h"

namespace Vantorix::CHE {
namespace {

const char* ActiveText(bool present) { return present ? "??? Active" : "??? Inactive"; }

}  // namespace

void CHEEngine::UpdateLearningPhase() {
  const std::int64_t t = total_samples_.load();
  const std::int64_t advanced = std::exchange(advanced_to_, 0);
  if (advanced != 0 && t % 100 == 0) WriteDashboard(t);

  const std::int32_t phase = learning_phase_.load();
  if (phase < 4 && samples_in_phase_.load() >= PhaseSamplesRequired(phase)) {
    const std::int32_t next = phase + 1;
    learning_phase_.store(next);
    samples_in_phase_.store(0);
    VLOG_DEBUG(CHE_ENGINE, "\n{}", std::string(156, '?'));
    VLOG_DEBUG(CHE_ENGINE, "???  CHE PHASE ADVANCEMENT: Phase {} ??? Phase {}", next - 1, next);
    VLOG_DEBUG(CHE_ENGINE, "???  NEW PHASE: {}", PhaseName(next));
    VLOG_DEBUG(CHE_ENGINE, "{}", std::string(156, '?'));
    VLOG_DEBUG(CHE_ENGINE, "[CHE PHASE] Next phase requires {} samples (total so far: {})", PhaseSamplesRequired(next),
               total_samples_.load());
  }
}

void CHEEngine::WriteDashboard(std::int64_t total) {
  const std::string rule(186, '?');
  VLOG_DEBUG(CHE_ENGINE, "\n{}", rule);
  VLOG_DEBUG(CHE_ENGINE, "???            CHE AI SYSTEM METRICS DASHBOARD                  ???");
  VLOG_DEBUG(CHE_ENGINE, "{}", rule);
  const LearningPhaseInfo info = GetLearningPhaseInfo();
  const Statistics stats = GetStatistics();
  VLOG_DEBUG(CHE_ENGINE, "??? GENERAL STATUS:");
  VLOG_DEBUG(CHE_ENGINE, "???   Phase: {} ({}/4)", info.phase, learning_phase_.load());
  VLOG_DEBUG(CHE_ENGINE, "???   Progress: {}%", StreamNumber(info.learningProgress * 100.0));
  VLOG_DEBUG(CHE_ENGINE, "???   Samples: {} total, {} in phase", total_samples_.load(), samples_in_phase_.load());
  VLOG_DEBUG(CHE_ENGINE, "???   Confidence: {}%", StreamNumber(info.confidenceScore * 100.0));
  VLOG_DEBUG(CHE_ENGINE, "???");
  VLOG_DEBUG(CHE_ENGINE, "??? AI COMPONENTS:");
  VLOG_DEBUG(CHE_ENGINE, "???   LSTM: {}", ActiveText(lstm_network_ != nullptr));
  const bool has_network = NeuralNetwork() != nullptr;
  VLOG_DEBUG(CHE_ENGINE, "???   Neural Network: {}", ActiveText(has_network));
  VLOG_DEBUG(CHE_ENGINE, "???   Anomaly Detector: {}", ActiveText(anomaly_detector_ != nullptr));
  VLOG_DEBUG(CHE_ENGINE, "???   Pattern Memory: {}", ActiveText(pattern_memory_ != nullptr));
  VLOG_DEBUG(CHE_ENGINE, "???");
  VLOG_DEBUG(CHE_ENGINE, "??? DETECTION METRICS:");
  VLOG_DEBUG(CHE_ENGINE, "???   Anomalies Found: {}", anomalies_detected_.load());
  VLOG_DEBUG(CHE_ENGINE, "???   Patterns Learned: {}", stats.totalPatternsLearned);
  VLOG_DEBUG(CHE_ENGINE, "???   Behavioral Signatures: {}", stats.totalBehavioralSignatures);
  VLOG_DEBUG(CHE_ENGINE, "???   False Positive Rate: {}%", StreamNumber(stats.falsePositiveRate * 100.0));
  if (const auto lstm = lstm_network_) {
    VLOG_DEBUG(CHE_ENGINE, "???");
    VLOG_DEBUG(CHE_ENGINE, "??? LSTM STATUS:");
    VLOG_DEBUG(CHE_ENGINE, "???   Training: {}", lstm->IsTraining() ? "Active" : "Idle");
    VLOG_DEBUG(CHE_ENGINE, "???   Samples Processed: {}", lstm->GetPredictionCount());
    // The LSTM's accuracy is a fixed figure, not a measurement, and says so.
    VLOG_DEBUG(CHE_ENGINE, "???   Model Accuracy: {}% (nominal, not measured)",
               StreamNumber(lstm->GetAccuracy() * 100.0));
    VLOG_DEBUG(CHE_ENGINE, "???   Has Trained Model: {}", lstm->IsTrained() ? "Yes" : "No");
  }
  if (has_network && total % 500 == 0) {
    VLOG_DEBUG(CHE_ENGINE, "{}", rule);
    VLOG_DEBUG(CHE_ENGINE, "???                  NEURAL EVOLUTION STATUS                     ???");
    VLOG_DEBUG(CHE_ENGINE, "{}", rule);
    if (evolution_report_enabled_) {
      if (const auto network = NeuralNetwork()) network->PrintEvolutionStats();
    }
  }
  VLOG_DEBUG(CHE_ENGINE, "{}", rule);
}

}  // namespace Vantorix::CHE
