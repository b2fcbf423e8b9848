// The engine's initialisation against the database and its model files, and
// the bodies of its start-up waits: the auto-save enabler and the cloud-priors
// tasks.

#include <algorithm>
#include <exception>
#include <iostream>
#include <random>

#include "Core/che/adaptive_thresholds.h"
#include "Core/che/ai_save_manager.h"
#include "Core/che/alert_pipeline.h"
#include "Core/che/behavioral_signatures.h"
#include "Core/che/che_engine.h"
#include "Core/che/che_model_files.h"
#include "Core/che/cloud_priors.h"
#include "Core/che/confidence_calculator.h"
#include "Core/che/ensemble_voter.h"
#include "Core/che/feedback_learning.h"
#include "Core/che/lstm_config.h"
#include "Core/che/lstm_network.h"
#include "Core/che/state_metrics.h"
#include "Core/che_v3/neural_migration.h"
#include "Core/database/db_operations_handler.h"
#include "Core/shared-utils/logger.h"
#include "Core/shared-utils/service_flags.h"
#include "Platform/thread_name.h"

namespace Vantorix::CHE {
namespace {

constexpr auto kAutoSaveDelay = std::chrono::seconds(60);
constexpr auto kPriorsFirstFetchDelay = std::chrono::seconds(2);
constexpr std::int64_t kPriorsRetryTicks = 12LL * 3600 * kTicksPerSecond;
constexpr std::int64_t kPriorsLongestWaitMs = 86'400'000;

}  // namespace

LSTMConfig CHEEngine::LstmConfig() {
  // Its defaults, narrowed to the engine's features.
  LSTMConfig config;
  config.input_size = 42;
  config.hidden_size = 64;
  config.latent_size = 32;
  config.sequence_length = 20;
  config.learning_rate = 0.001;
  config.batch_size = 32;
  return config;
}

bool CHEEngine::Initialize(std::shared_ptr<void> owner, Database::DbOperationsHandler* handler) {
  owner.reset();
  try {
    if (handler == nullptr) handler = Database::DbOperationsHandler::GetInstance();
    db_handler_ = handler;
    cloud_counters_->SetHandler(handler);

    if (decision_pipeline_enabled_) {
      decision_manager_.SetDbHandler(handler);
    } else {
      VLOG_INFO(CHE_ENGINE, "CHE decision pipeline disabled; bypassing approval manager initialization.");
    }
    LoadCloudCounters();
    LoadSeasonalBaselines();
    LoadLearningDataFromDatabase();
    LoadModels();
    HandOverDatabase();
    StartSaveManager();
    VLOG_DEBUG(CHE_ENGINE, "[CHE] Engine initialized successfully with v2 enhancements");
    return true;
  } catch (const std::exception& e) {
    std::cerr << "[CHE] Failed to initialize: " << e.what() << std::endl;
    return false;
  }
}

void CHEEngine::LoadCloudCounters() {
  try {
    Database::DbOperationsHandler::CheCloudStatsRow row;
    if (!Handler()->LoadCheCloudStats(row).success) return;
    // Kept 64-bit, as stored: a count beyond 32 bits is restored unchanged.
    cloud_counters_->Restore(row.advice_success, row.advice_failure, row.advice_cache_hits, row.advice_total_ms,
                             row.rollup_flushes, row.rollup_states, row.rollup_samples);
  } catch (const std::exception&) {
    VLOG_WARN(CHE_ENGINE, "CHE: failed to load cloud stats");
  }
}

void CHEEngine::LoadSeasonalBaselines() {
  try {
    std::vector<Database::DbOperationsHandler::SeasonalBaselineRow> rows;
    if (!Handler()->LoadSeasonalBaselines(rows).success) return;
    std::vector<std::pair<std::string, SeasonalBaseline>> entries;
    for (const auto& row : rows) {
      entries.emplace_back(MakeSeasonalKey(row.component_type.c_str(), row.hour_of_day, row.load_band),
                           SeasonalBaseline{row.mean_temp, row.sample_count});
    }
    seasonal_baselines_.Restore(entries);
  } catch (const std::exception&) {
    VLOG_WARN(CHE_ENGINE, "CHE: failed to load seasonal baselines");
  }
}

void CHEEngine::LoadModels() {
  // Each model is loaded from the model folder, else from the older folders
  // (a file that loads there is copied into the model folder).
  const ModelFolders folders = DefaultModelFolders();
  if (const auto lstm = lstm_network_) {
    lstm->Initialize(LstmConfig());
    VLOG_DEBUG(CHE_ENGINE, "[CHE] LSTM network initialized with config");
    LoadModelWithMigration(
        folders, "lstm_model.dat", [&lstm](const std::string& path) { return lstm->LoadModel(path); },
        ModelMessages{"[CHE] LSTM model loaded from che_ai folder",
                      "[CHE] LSTM model loaded from legacy ProgramData\\database; migrating to che_ai",
                      "[CHE] LSTM model loaded from legacy exe\\database; migrating to che_ai",
                      "[CHE] No saved LSTM model found - starting fresh training"});
  }
  if (const auto network = NeuralNetwork()) {
    LoadModelWithMigration(
        folders, "neural_network.dat", [&network](const std::string& path) { return network->LoadWeights(path); },
        ModelMessages{"[CHE] Neural network weights loaded from che_ai folder",
                      "[CHE] Neural network weights loaded from legacy ProgramData\\database; migrating to che_ai",
                      "[CHE] Neural network weights loaded from legacy exe\\database; migrating to che_ai",
                      "[CHE] No saved neural network found - using fresh weights"});
  }
}

void CHEEngine::HandOverDatabase() {
  // Feedback learning takes the handler here too when the engine has it.
  Database::DbOperationsHandler* handler = Handler();
  if (feedback_learning_) feedback_learning_->SetDbHandler(handler);
  // The collector's own load at construction finds no database when the
  // engine is made before it opens: the stored signatures come in here.
  if (signature_collector_) signature_collector_->LoadFromDatabase();
  if (threshold_manager_) {
    // Its own load, then once more: rows written since are taken over too.
    threshold_manager_->Initialize(handler);
    threshold_manager_->LoadThresholds();
    VLOG_DEBUG(CHE_ENGINE, "[CHE] ??? Adaptive threshold manager initialized");
  }
  if (alert_pipeline_) {
    alert_pipeline_->SetDbHandler(handler);
    VLOG_DEBUG(CHE_ENGINE, "[CHE] ??? Alert pipeline initialized");
  }
  if (ensemble_voter_) {
    ensemble_voter_->SetDbHandler(handler);
    VLOG_DEBUG(CHE_ENGINE, "[CHE] ??? Ensemble voter initialized");
  }
  if (confidence_calculator_) {
    confidence_calculator_->SetDbHandler(handler);
    VLOG_DEBUG(CHE_ENGINE, "[CHE] ??? Confidence calculator initialized");
  }
}

void CHEEngine::StartSaveManager() {
  std::shared_ptr<AISaveManager> manager;
  SaveFacade* facade = nullptr;
  {
    MutexLock lock(network_mutex_);
    if (!save_facade_) save_facade_ = MakeSaveFacade();
    if (!save_manager_) save_manager_ = std::make_shared<AISaveManager>(clock_);
    manager = save_manager_;
    facade = save_facade_.get();
  }
  manager->Initialize(facade, Handler());
  manager->SetAutoSaveInterval(300);
  manager->SetCheckpointThreshold(10);
  manager->SetAutoSaveEnabled(false);
  manager->Start();
  VLOG_DEBUG(CHE_ENGINE, "[CHE] ??? Centralized save manager initialized (auto-save disabled for startup)");
  // One enabler at a time: a second initialisation's would only repeat it.
  MutexLock lock(lifecycle_mutex_);
  if (!stopped_ && !auto_save_thread_) {
    // The minute counts from here, not from when the thread first runs.
    const Clock::SteadyTime deadline = clock_.SteadyNow() + kAutoSaveDelay;
    auto_save_thread_ = std::make_unique<std::thread>([this, deadline] { AutoSaveEnablerBody(deadline); });
  }
}

void CHEEngine::AutoSaveEnablerBody(Clock::SteadyTime deadline) {
  vantorix::platform::SetCurrentThreadName("vx-che-autosave");
  // Saves during start-up would compete with the restore; they begin a minute
  // later, and never once the engine stopped (the database may be gone).
  if (WaitUntilStopped(deadline) || ShouldStop()) return;
  const auto manager = SaveManager();
  if (!manager) return;
  manager->SetAutoSaveEnabled(true);
  VLOG_DEBUG(CHE_ENGINE, "[CHE] Auto-save enabled after startup delay");
}

Clock::SteadyTime CHEEngine::PriorsFirstFetchTime() const { return clock_.SteadyNow() + kPriorsFirstFetchDelay; }

void CHEEngine::OneShotPriorsFetchBody(Clock::SteadyTime deadline) {
  vantorix::platform::SetCurrentThreadName("vx-che-priors1");
  if (WaitUntilStopped(deadline)) return;
  RunPriorsFetch();
}

void CHEEngine::RunPriorsFetch() {
  // The fetch applies the cloud's thresholds and known processes; without a
  // threshold manager there is nothing to apply them to. It is bounded by
  // its time-outs (a few seconds), so Stop waits at most that long.
  const auto thresholds = threshold_manager_;
  if (thresholds) {
    try {
      (void)FetchCloudPriors(thresholds.get(), this);
    } catch (...) {
    }
  }
  priors_fetches_.fetch_add(1);
}

void CHEEngine::PriorsRefreshLoop() {
  vantorix::platform::SetCurrentThreadName("vx-che-priors");
  thread_local std::mt19937 generator{std::random_device{}()};
  while (priors_thread_running_) {
    std::int64_t deadline = 0;
    {
      const std::int64_t valid_until = priors_.ValidUntil();
      const std::int64_t now = WallTicks(clock_);
      if (valid_until != 0 && valid_until >= now) {
        deadline = valid_until;
      } else {
        std::uniform_int_distribution<std::int64_t> jitter(-3600, 3600);
        deadline = now + kPriorsRetryTicks + jitter(generator) * kTicksPerSecond;
      }
    }
    {
      std::unique_lock lock(priors_wait_mutex_);
      while (priors_thread_running_ && WallTicks(clock_) < deadline) {
        const std::int64_t remaining_ms = (deadline - WallTicks(clock_)) / 10'000;
        priors_cv_.wait_for(lock,
                            std::chrono::milliseconds(std::clamp<std::int64_t>(remaining_ms, 1, kPriorsLongestWaitMs)));
      }
    }
    if (!priors_thread_running_) return;
    // Without the wait mutex: Stop never waits on it for a request.
    RunPriorsFetch();
  }
}

}  // namespace Vantorix::CHE
