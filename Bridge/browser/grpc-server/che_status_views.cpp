// The service's engine status views: the engine's records read and handed
// to the JSON writers of che_view_json.

#include "Bridge/browser/grpc-server/che_status_views.h"

#include <exception>
#include <vector>

#include "Bridge/browser/grpc-server/che_view_json.h"
#include "Bridge/browser/grpc-server/decision_record_json.h"
#include "Bridge/browser/grpc-server/grpc_server.h"
#include "Core/che/adaptive_thresholds.h"
#include "Core/che/feedback_learning.h"
#include "Core/shared-utils/logger.h"

namespace vantorix::service {
namespace {

using Vantorix::GRPC_SERVER;
using Vantorix::CHE::CHEEngine;

// The pipeline figures cover the last hour.
constexpr int kPipelineWindowHours = 1;

// Reading the engine and writing the JSON both happen inside build, so a standard exception from
// either becomes the error object. Anything else passes through to the caller; within the summary,
// CheSummaryView or GuardedPart catches it.
template <typename Build>
std::string Guarded(Build build) {
  try {
    return build();
  } catch (const std::exception& e) {
    return ViewErrorJson(e.what());
  }
}

// Has its own try because it runs inside the ensemble view's Guarded: without it, a failed
// GetStatistics would replace a good ensemble answer with an error. The summary is passed in so
// that the logged confidences are the ones the client gets.
void LogEnsembleRequest(CHEEngine& engine, const CHEEngine::SystemStateSummary& s) {
  try {
    const CHEEngine::Statistics statistics = engine.GetStatistics();
    VLOG_DEBUG(GRPC_SERVER, "[CHE v2] Ensemble request: samples={}, lstm={}, nn={}, pattern={}, stat={}, context={}",
               statistics.totalSamplesProcessed, s.lstm_confidence, s.nn_confidence, s.pattern_confidence,
               s.statistical_confidence, s.context_confidence);
  } catch (const std::exception&) {
    // The log line is left out; the view goes on.
  }
}

// Not wrapped in Guarded, unlike the other parts: a standard exception here leaves
// ComposeSummaryJson and turns the whole summary into an error object. The three reads are
// separate calls with no lock held across them here.
std::string DecisionRecords(CHEEngine& engine) {
  const bool enabled = engine.IsDecisionPipelineEnabled();
  const std::vector<Vantorix::CHE::EarlyWarningRecord> warnings = engine.GetEarlyWarnings();
  const std::vector<Vantorix::CHE::AlarmRecord> alarms = engine.GetActiveAlarms();
  return BuildDecisionRecordsJson(enabled, warnings, alarms);
}

}  // namespace

std::string CheLearningProgressView(CHEEngine& engine) {
  return Guarded([&] { return LearningProgressJson(engine.GetLearningStages()); });
}

std::string CheStatisticsView(CHEEngine& engine) {
  return Guarded([&] {
    const CHEEngine::Statistics statistics = engine.GetStatistics();
    return StatisticsJson(statistics, engine.GetAlertPipelineStats(kPipelineWindowHours));
  });
}

std::string CheStatusView(CHEEngine& engine) {
  return Guarded([&] { return StatusJson(engine.GetLearningPhaseInfo()); });
}

std::string CheEnsembleView(CHEEngine& engine) {
  return Guarded([&] {
    const CHEEngine::SystemStateSummary summary = engine.GetSystemStateSummary();
    LogEnsembleRequest(engine, summary);
    return EnsembleJson(summary);
  });
}

// The learner and the engine statistics are read in separate try blocks, so a failure of one still
// leaves the other's figures in the answer. Without a learner its two counts stay 0.
std::string CheFeedbackView(CHEEngine& engine) {
  return Guarded([&] {
    FeedbackFigures figures;
    if (const auto learning = engine.FeedbackLearner()) {
      try {
        const Vantorix::CHE::FeedbackStatistics s = learning->GetStatistics();
        figures.total_feedback = s.total_feedback;
        figures.model_updates = s.model_updates;
      } catch (const std::exception&) {
        figures.total_feedback = 0;
        figures.model_updates = 0;
      }
    }
    try {
      const CHEEngine::Statistics s = engine.GetStatistics();
      // Passed on as the engine gives them; FeedbackJson decides whether they are fractions or
      // percents and scales them.
      figures.accuracy = s.detectionAccuracy;
      figures.false_positive_rate = s.falsePositiveRate;
    } catch (const std::exception&) {
      figures.accuracy = 0.0;
      figures.false_positive_rate = 0.0;
    }
    return FeedbackJson(figures);
  });
}

// Activity and threshold counts fail independently. An empty activity name is ignored, so the
// default state of ThresholdFigures holds in that case too.
std::string CheThresholdsView(CHEEngine& engine) {
  return Guarded([&] {
    ThresholdFigures figures;
    try {
      std::string activity = engine.GetCurrentActivity();
      if (!activity.empty()) figures.current_state = std::move(activity);
    } catch (const std::exception&) {
      // "Working" stays.
    }
    if (const auto manager = engine.ThresholdManager()) {
      try {
        const Vantorix::CHE::ThresholdStatistics s = manager->GetStatistics();
        figures.total = s.total;
        figures.learning = s.learning;
        figures.stable = s.stable;
      } catch (const std::exception&) {
        // All three counts fall back together, so the answer does not mix figures that were read
        // with defaults.
        figures.total = figures.learning = figures.stable = 0;
      }
    }
    return ThresholdsJson(figures);
  });
}

// The parts that use Guarded answer a standard exception themselves, so a failing status read
// shows up as an error object under "status" while the rest of the summary stands. The handlers
// here serve what gets past that: standard exceptions from DecisionRecords or the composing, and
// other exceptions from the first four parts.
std::string CheSummaryView(CHEEngine& engine) {
  try {
    // The lambdas hold the engine by reference. That is enough because ComposeSummaryJson calls
    // them before it returns and keeps none of them.
    SummaryParts parts;
    parts.status = [&] { return CheStatusView(engine); };
    parts.statistics = [&] { return CheStatisticsView(engine); };
    parts.learning_progress = [&] { return CheLearningProgressView(engine); };
    parts.decision_records = [&] { return DecisionRecords(engine); };
    parts.ensemble = [&] { return CheEnsembleView(engine); };
    parts.thresholds = [&] { return CheThresholdsView(engine); };
    parts.feedback = [&] { return CheFeedbackView(engine); };
    return ComposeSummaryJson(parts);
  } catch (const std::exception& e) {
    return ViewErrorJson(e.what());
  } catch (...) {
    return "{}";
  }
}

// ---- the service's members, over the process's engine

std::string HardwareMonitorServiceImpl::GetCHELearningProgress() {
  // GetInstance is evaluated before the view is entered, so an exception from it is outside the
  // view's handlers and reaches the caller of the member. The same holds for the members below.
  return CheLearningProgressView(CHEEngine::GetInstance());
}
std::string HardwareMonitorServiceImpl::GetCHEStatistics() { return CheStatisticsView(CHEEngine::GetInstance()); }
std::string HardwareMonitorServiceImpl::GetCHEStatus() { return CheStatusView(CHEEngine::GetInstance()); }
std::string HardwareMonitorServiceImpl::GetCHEv2Ensemble() { return CheEnsembleView(CHEEngine::GetInstance()); }
std::string HardwareMonitorServiceImpl::GetCHEv2Feedback() { return CheFeedbackView(CHEEngine::GetInstance()); }
std::string HardwareMonitorServiceImpl::GetCHEv2Thresholds() { return CheThresholdsView(CHEEngine::GetInstance()); }
std::string HardwareMonitorServiceImpl::GetCHESummary() { return CheSummaryView(CHEEngine::GetInstance()); }

}  // namespace vantorix::service
