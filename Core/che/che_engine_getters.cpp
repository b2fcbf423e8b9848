// The engine's small status getters and its JSON reports. Each answers from
// the components the engine holds; a component it does not hold gives that
// getter's "absent" answer (a fixed text, zeros, "Working"). The texts are
// written by che_report_json, escaped and with finite numbers only.

#include <algorithm>
#include <exception>

#include "Core/che/che_engine.h"
#include "Core/che/che_report_json.h"
#include "Core/che/cloud_exporter.h"
#include "Core/che/feedback_learning.h"
#include "Core/che/pattern_memory.h"
#include "Core/che/system_state_detector.h"
#include "Core/che_v3/neural_migration.h"
#include "Core/shared-utils/config_manager.h"
#include "Core/shared-utils/logger.h"

namespace Vantorix::CHE {
namespace {

constexpr std::int64_t kDefaultFreshMinutes = 5;

std::int64_t ConnectivityFreshMinutes() {
  try {
    const auto config = ConfigManager::GetInstance().GetConfig();
    if (config && config->CLOUD_CONNECTIVITY_FRESH_MINUTES >= 1) return config->CLOUD_CONNECTIVITY_FRESH_MINUTES;
  } catch (const std::exception&) {
  }
  return kDefaultFreshMinutes;
}

}  // namespace

std::string CHEEngine::GetCurrentActivity() const {
  // Without a detector, and on any error, "Working".
  try {
    const auto detector = state_detector_;
    if (!detector) return "Working";
    switch (detector->GetCurrentState()) {
      case SystemState::IDLE:
        return "Idle";
      case SystemState::GAMING:
        return "Gaming";
      case SystemState::STREAMING:
        return "Conferencing";
      default:
        return "Working";
    }
  } catch (const std::exception&) {
    return "Working";
  }
}

double CHEEngine::GetFeedbackPrecision() const {
  const double tp = feedback_true_positives_.load();
  const double fp = feedback_false_positives_.load();
  return tp + fp > 0.0 ? tp / (tp + fp) : 1.0;
}

std::pair<double, double> CHEEngine::GetHealthScoreFigures() const {
  // The first two figures of the confidence calculator; zeros without it.
  return {0.0, 0.0};
}

CHEEngine::SystemStateSummary CHEEngine::GetSystemStateSummary() {
  SystemStateSummary s;
  // A component the engine does not hold leaves its pair at 0 and
  // "Learning".
  if (lstm_network_) {
    const std::int64_t samples = GetStatistics().totalSamplesProcessed;
    if (samples > 100) {
      s.lstm_confidence = std::min(static_cast<double>(samples) / 10000.0, 1.0) * 40.0 + 50.0;
      s.lstm_vote = s.lstm_confidence > 70.0 ? "Normal" : "Learning";
    }
  }
  if (const auto network = NeuralNetwork()) {
    // The average training error since the network last grew; 0.5 before
    // its first training step.
    const std::int32_t cycles = network->CyclesSinceGrowth();
    const double e = cycles < 1 ? 0.5 : network->ErrorSinceGrowth() / cycles;
    s.nn_confidence = std::clamp((1.0 - e) * 100.0, 0.0, 100.0);
    s.nn_vote = s.nn_confidence > 50.0 ? "Normal" : "Learning";
  }
  if (const auto patterns = pattern_memory_) {
    const std::size_t count = patterns->GetTemporalPatterns().size();
    if (count > 0) {
      s.pattern_confidence = std::min(static_cast<double>(count) * 10.0, 100.0);
      s.pattern_vote = s.pattern_confidence > 50.0 ? "Normal" : "Learning";
    }
  }
  if (GetLearningPhaseInfo().phaseNumber > 1) {
    const double f = GetStatistics().falsePositiveRate;
    s.statistical_confidence = std::clamp((1.0 - f) * 100.0, 0.0, 100.0);
    s.statistical_vote = f > 0.2 ? "High Variance" : "Normal";
  }
  if (const auto detector = state_detector_) {
    struct Context {
      double confidence;
      const char* vote;
    };
    const auto context = [](SystemState state) -> Context {
      switch (state) {
        case SystemState::IDLE:
          return {90, "Idle"};
        case SystemState::WORKING:
          return {75, "Working"};
        case SystemState::GAMING:
          return {60, "Gaming"};
        case SystemState::STREAMING:
          return {65, "Streaming"};
        case SystemState::COMPILING:
          return {55, "Compiling"};
        case SystemState::MAINTENANCE:
          return {70, "Maintenance"};
        case SystemState::CRYPTO_MINING:
          return {20, "Mining"};
        case SystemState::INFECTED:
          return {5, "Infected"};
        default:
          return {50, "Unknown"};
      }
    }(detector->GetCurrentState());
    s.context_confidence = context.confidence;
    s.context_vote = context.vote;
  }
  return s;
}

std::string CHEEngine::GetBottlenecksJson() {
  // The analyser's verdict on the newest sample's figures, with the
  // learning phase's confidence; without the analyser, no bottleneck. A
  // report only reads: it proposes nothing.
  try {
    const auto analyzer = bottleneck_analyzer_;
    if (!analyzer) return BottlenecksJson(std::nullopt);
    const BottleneckAnalysis a = analyzer->Analyze(current_metrics_.LastSample(), AnalysisMode::kReportOnly);
    BottleneckView view;
    view.component = a.component;
    view.severity = a.severity;
    view.confidence = GetLearningPhaseInfo().confidenceScore;
    view.category = a.bottleneck_type;
    view.cpu_impact = a.cpu_impact;
    view.memory_impact = a.memory_impact;
    view.gpu_impact = a.gpu_impact;
    view.disk_impact = a.disk_impact;
    view.recommendation = a.recommendation;
    view.causes = a.contributing_factors;
    return BottlenecksJson(view);
  } catch (const std::exception& e) {
    VLOG_WARN(CHE_ENGINE, "[CHE] Bottleneck report failed: {}", e.what());
    return BottlenecksJson(std::nullopt);
  }
}

std::string CHEEngine::GetDegradationJson() {
  try {
    const auto scorer = degradation_scorer_;
    if (!scorer) return DegradationJson(std::nullopt);
    const SystemHealthReport r = scorer->GenerateHealthReport(GetCurrentMetrics());
    DegradationView view;
    view.overall_health = r.overall_health;
    view.status_level = r.system_status;
    view.degradation_rate = r.degradation_rate;
    view.cpu_health = r.cpu_health;
    view.memory_health = r.memory_health;
    view.gpu_health = r.gpu_health;
    view.storage_health = r.storage_health;
    return DegradationJson(view);
  } catch (const std::exception& e) {
    VLOG_WARN(CHE_ENGINE, "[CHE] Degradation report failed: {}", e.what());
    return DegradationJson(std::nullopt);
  }
}

std::string CHEEngine::GetPredictionsJson() {
  // The four components' forecasts on a copy of the current metrics; a
  // report only reads: no proposal, no pipeline row, no LSTM trace.
  try {
    const auto predictor = failure_predictor_;
    if (!predictor) return PredictionsJson({});
    const StateMetrics metrics = GetCurrentMetrics();
    std::vector<PredictionView> views;
    for (const char* name : {"CPU", "Memory", "GPU", "Disk"}) {
      const FailurePrediction f = predictor->PredictFailure(metrics, name, AnalysisMode::kReportOnly);
      PredictionView view;
      view.component_type = name;
      view.component_id = f.component_id;
      view.failure_probability = f.failure_probability;
      view.time_to_failure_hours = f.time_to_failure_hours;
      view.confidence = f.confidence;
      view.critical = f.is_critical;
      view.recommendation = f.primary_action;
      view.risk_factors = f.risk_factors;
      views.push_back(std::move(view));
    }
    return PredictionsJson(views);
  } catch (const std::exception& e) {
    VLOG_WARN(CHE_ENGINE, "[CHE] Predictions report failed: {}", e.what());
    return PredictionsJson({});
  }
}

std::vector<std::string> CHEEngine::GetFeedbackRecommendations() {
  // One FeedbackRecommendationText per recommendation of feedback learning;
  // none without it.
  std::vector<std::string> lines;
  if (const auto learning = feedback_learning_) {
    for (const FeedbackRecommendation& r : learning->GenerateRecommendations()) {
      lines.push_back(FeedbackRecommendationText(r.component, r.action, r.confidence));
    }
  }
  return lines;
}

std::string CHEEngine::GetCloudStatusJson() {
  CloudStatusView view;
  const CloudCounters c = GetCloudCounters();
  view.advice_success = c.advice_success;
  view.advice_failure = c.advice_failure;
  view.advice_cache_hits = c.advice_cache_hits;
  view.advice_total_ms = c.advice_total_ms;
  const std::int64_t now_ms = clock_.UnixMilliseconds();
  view.cloud_ok = CloudConnectivityFresh(now_ms, c.conn_last_ok_ms, ConnectivityFreshMinutes());
  view.last_success_ms = c.last_success_ms;
  view.last_failure_ms = c.last_failure_ms;
  view.conn_last_ok_ms = c.conn_last_ok_ms;
  view.conn_last_err_ms = c.conn_last_err_ms;
  view.rollup_flushes = c.rollup_flushes;
  view.rollup_states_total = c.rollup_states;
  view.rollup_samples_total = c.rollup_samples;
  try {
    view.seasonal = seasonal_baselines_.StatusAt(clock_.LocalNow().tm_hour);
  } catch (const std::exception&) {
    view.seasonal.reset();
  }
  // The exporter's two figures are single words read without a lock.
  if (const auto exporter = cloud_exporter_) {
    view.opportunistic =
        CloudStatusView::Opportunistic{exporter->OpportunisticLastMs(), exporter->OpportunisticSentToday()};
  }
  return CloudStatusJson(view);
}

}  // namespace Vantorix::CHE
