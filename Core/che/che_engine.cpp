#include "Core/che/che_engine.h"

#include <chrono>
#include <exception>
#include <utility>

#include "Core/che/adaptive_thresholds.h"
#include "Core/che/ai_save_manager.h"
#include "Core/che/alert_pipeline.h"
#include "Core/che/behavioral_signatures.h"
#include "Core/che/che_decision_advice.h"
#include "Core/che/cloud_exporter.h"
#include "Core/che/confidence_calculator.h"
#include "Core/che/ensemble_voter.h"
#include "Core/che/failure_predictor.h"
#include "Core/che/feedback_learning.h"
#include "Core/che/lstm_network.h"
#include "Core/che/pattern_memory.h"
#include "Core/che/system_state_detector.h"
#include "Core/che_v3/neural_migration.h"
#include "Core/database/db_operations_handler.h"
#include "Core/shared-utils/config_manager.h"
#include "Core/shared-utils/logger.h"

namespace Vantorix::CHE {
namespace {

constexpr std::int64_t kProposalGraceTicks = 90LL * 10'000'000;  // 90 s in 100-ns ticks

}  // namespace

CHEEngine& CHEEngine::GetInstance() {
  // Function-local statics are destroyed in the reverse order of their
  // construction: the singletons the engine uses while it is destroyed (its
  // stop, the threshold save) are created first, so they outlive it.
  Logger::GetInstance();
  ConfigManager::GetInstance();
  Database::DbOperationsHandler::GetInstance();
  // The exporter is made first, so it outlives the engine that feeds it.
  static CHEEngine engine(SystemClock(),
                          std::shared_ptr<CloudExporter>(&CloudExporter::GetInstance(), [](CloudExporter*) {}));
  return engine;
}

std::unique_ptr<CHEEngine> CHEEngine::CreateForTesting(const Clock& clock) {
  return std::unique_ptr<CHEEngine>(new CHEEngine(clock, nullptr));
}

CHEEngine::CHEEngine(const Clock& clock, std::shared_ptr<CloudExporter> exporter)
    : clock_(clock),
      lifeline_(std::make_shared<Lifeline>()),
      decision_manager_(clock),
      current_metrics_(clock),
      queue_(clock),
      cloud_counters_(std::make_shared<CloudCounterSet>(clock)),
      priors_(clock),
      cloud_exporter_(std::move(exporter)) {
  lifeline_->engine = this;
  if (!cloud_exporter_) cloud_exporter_ = std::make_shared<CloudExporter>(clock_);
  // The exporter reports to the counters alone; the signatures it sends are
  // the engine's unless a source of its own was set.
  cloud_exporter_->ReportTo(cloud_counters_,
                            [this] { return GetBehavioralSignaturesJson(CloudExporter::kMaxSignatures); });
  // The alarm rows name the culprit: manager mutex, then the process mutex.
  decision_manager_.SetTopProcessSource([this](const ProposedEvent& event) {
    return GetTopProcessName(CulpritResourceOf(event.component_type, event.metric_name));
  });
  // The rows of early warnings and alarms ask the cloud for advice first.
  CloudAdviceEnvironment environment;
  environment.activity = [this] { return GetCurrentActivity(); };
  environment.top_process = [this] { return GetTopProcessName(); };
  environment.record_result = [this](bool success, int latency_ms, bool cache_hit) {
    RecordCloudAdviceResult(success, latency_ms, cache_hit);
  };
  advice_client_ = std::make_shared<CloudAdviceClient>(clock_, std::move(environment));
  decision_manager_.SetCloudAdviceSource([client = advice_client_](const ProposedEvent& event, CloudAdvice& advice) {
    return client->Fetch(event, advice);
  });
  // The owned components, every one built here, in this order (the three
  // analysers take the engine itself). The uses still skip a null one: a
  // test removes them to run the engine without its models.
  neural_network_ = std::make_shared<EvolvingNeuralNetwork>(clock_);
  pattern_memory_ = std::make_shared<PatternMemory>(clock_);
  anomaly_detector_ = std::make_shared<AnomalyDetector>();
  state_detector_ = std::make_shared<SystemStateDetector>(clock_);
  signal_combiner_ = std::make_shared<SignalCombiner>();
  lstm_network_ = std::make_shared<LSTMNetwork>();
  threshold_manager_ = std::make_shared<AdaptiveThresholdManager>(clock_);
  alert_pipeline_ = std::make_shared<AlertPipeline>(clock_);
  ensemble_voter_ = std::make_shared<EnsembleVoter>();
  signature_collector_ = std::make_shared<BehavioralSignatureCollector>(clock_);
  bottleneck_analyzer_ = std::make_shared<BottleneckAnalyzer>(*this);
  failure_predictor_ = std::make_shared<FailurePredictor>(*this);
  degradation_scorer_ = std::make_shared<DegradationScorer>(*this);
  confidence_calculator_ = std::make_shared<ConfidenceCalculator>();
  feedback_learning_ = std::make_shared<FeedbackLearning>(clock_);
  proposal_grace_until_ = WallTicks(clock_) + kProposalGraceTicks;
}

CHEEngine::~CHEEngine() {
  {
    MutexLock lock(lifeline_->mutex);
    lifeline_->engine = nullptr;
  }
  try {
    Stop();
  } catch (const std::exception& e) {
    VLOG_ERROR(CHE_ENGINE, "[CHE] Stop failed at destruction: {}", e.what());
  } catch (...) {
    VLOG_ERROR(CHE_ENGINE, "[CHE] Stop failed at destruction");
  }
  // The save manager's own stop saves what is still queued, reading the
  // engine: it goes while every member is still there.
  std::shared_ptr<AISaveManager> manager;
  {
    MutexLock lock(network_mutex_);
    manager = std::move(save_manager_);
  }
  manager.reset();
  // The members go in reverse declaration order: the decision manager before
  // the owned components, which are released from the save manager back to
  // the network.
}

void CHEEngine::RemoveOptionalComponentsForTesting() {
  {
    MutexLock lock(network_mutex_);
    neural_network_.reset();
  }
  pattern_memory_.reset();
  anomaly_detector_.reset();
  state_detector_.reset();
  signal_combiner_.reset();
  lstm_network_.reset();
  signature_collector_.reset();
  trust_list_.reset();
  bottleneck_analyzer_.reset();
  failure_predictor_.reset();
  degradation_scorer_.reset();
  confidence_calculator_.reset();
  alert_pipeline_.reset();
  ensemble_voter_.reset();
  threshold_manager_.reset();
  feedback_learning_.reset();
  cloud_exporter_.reset();
}

void CHEEngine::JoinThread(std::unique_ptr<std::thread>& thread) {
  if (thread && thread->joinable() && thread->get_id() != std::this_thread::get_id()) thread->join();
  thread.reset();
}

bool CHEEngine::WaitUntilStopped(Clock::SteadyTime deadline) {
  MutexLock lock(lifecycle_mutex_);
  return clock_.WaitUntil(lifecycle_cv_, lock.Native(), deadline, [this] {
    lifecycle_mutex_.AssertHeld();
    return stopped_;
  });
}

std::vector<AlarmRecord> CHEEngine::GetActiveAlarms() {
  if (!decision_pipeline_enabled_) return {};
  try {
    return decision_manager_.GetActiveAlarms();
  } catch (const std::exception& e) {
    VLOG_WARN(CHE_ENGINE, "[CHE] GetActiveAlarms error: {}", e.what());
    return {};
  }
}

std::vector<EarlyWarningRecord> CHEEngine::GetEarlyWarnings() {
  if (!decision_pipeline_enabled_) return {};
  try {
    return decision_manager_.GetEarlyWarnings();
  } catch (const std::exception& e) {
    VLOG_WARN(CHE_ENGINE, "[CHE] GetEarlyWarnings error: {}", e.what());
    return {};
  }
}

CHEEngine::CloudCounters CHEEngine::GetCloudCounters() const { return cloud_counters_->Snapshot(); }

StateMetrics CHEEngine::GetCurrentMetrics() const { return current_metrics_.Copy(); }

std::optional<CHEEngine::ComponentBaseline> CHEEngine::GetMetricBaseline(const std::string& key) const {
  return baselines_.Metric(key);
}

std::optional<CHEEngine::ComponentBaseline> CHEEngine::GetContextualBaseline(const std::string& key) const {
  return baselines_.Contextual(key);
}

std::optional<CHEEngine::SeasonalBaseline> CHEEngine::GetSeasonalBaseline(const std::string& key) const {
  return seasonal_baselines_.Find(key);
}

std::size_t CHEEngine::SeasonalBaselineCount() const { return seasonal_baselines_.Count(); }

std::shared_ptr<EvolvingNeuralNetwork> CHEEngine::NeuralNetwork() const {
  MutexLock lock(network_mutex_);
  return neural_network_;
}

void CHEEngine::ReplaceNeuralNetwork(std::shared_ptr<EvolvingNeuralNetwork> network) {
  std::shared_ptr<EvolvingNeuralNetwork> old;
  {
    MutexLock lock(network_mutex_);
    old = std::exchange(neural_network_, std::move(network));
  }
  // The old network goes when its last holder lets go, outside the lock.
}

std::shared_ptr<AISaveManager> CHEEngine::SaveManager() const {
  MutexLock lock(network_mutex_);
  return save_manager_;
}

Database::DbOperationsHandler* CHEEngine::Handler() const {
  Database::DbOperationsHandler* handler = db_handler_.load();
  return handler != nullptr ? handler : Database::DbOperationsHandler::GetInstance();
}

const char* CHEEngine::StateToString(SystemState state) {
  const auto value = static_cast<std::int32_t>(state);
  return value >= 0 && value <= 5 ? SystemStateName(state) : "UNKNOWN";
}

std::string CHEEngine::MakeSeasonalKey(const char* component, int hour, int band) {
  return SeasonalBaselines::Key(component, hour, band);
}

const char* CHEEngine::PhaseName(std::int32_t phase) {
  switch (phase) {
    case 0:
      return "Initial Learning";
    case 1:
      return "Pattern Discovery";
    case 2:
      return "Behavior Profiling";
    case 3:
      return "Deep Learning";
    case 4:
      return "Continuous Refinement";
    default:
      return "";
  }
}

std::int64_t CHEEngine::PhaseSamplesRequired(std::int32_t phase) {
  switch (phase) {
    case 0:
      return 500;
    case 1:
      return 2000;
    case 2:
      return 5000;
    case 3:
      return 10000;
    case 4:
      return 20000;
    default:
      return 0;
  }
}

}  // namespace Vantorix::CHE
