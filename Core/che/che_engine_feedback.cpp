// The users' verdicts on anomalies, as the local HTTP API hands them over on
// its connection threads. The engine counts them itself, so the detection
// accuracy and false-positive rate it shows are measured, and hands each to
// feedback learning, which stores it against its alert's component and
// analyses it.

#include <exception>

#include "Core/che/che_engine.h"
#include "Core/che/feedback_learning.h"
#include "Core/shared-utils/logger.h"

namespace Vantorix::CHE {
namespace {

constexpr int kVerdictSeverity = 3;

}  // namespace

void CHEEngine::SubmitAnomalyFeedback(const std::string& anomaly_id, bool incorrect) {
  const auto learning = feedback_learning_;
  if (!learning) return;
  (incorrect ? feedback_false_positives_ : feedback_true_positives_).fetch_add(1);
  try {
    learning->RecordFeedback(anomaly_id, incorrect ? FALSE_POSITIVE : TRUE_POSITIVE, {}, kVerdictSeverity);
    const LearningOutcome outcome = learning->AnalyzeFeedback();
    if (!outcome.adjustments.empty()) learning->ApplyLearning(outcome);
  } catch (const std::exception& e) {
    VLOG_ERROR(CHE_ENGINE, "[CHE] Feedback error: {}", e.what());
  } catch (...) {
    VLOG_ERROR(CHE_ENGINE, "[CHE] Feedback error: unknown exception");
  }
}

}  // namespace Vantorix::CHE
