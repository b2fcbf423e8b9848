// The engine's front door and lifecycle: the telemetry batch intake, the
// worker that runs each queued item through the pipeline, Start and Stop,
// and the plausibility check every sample passes first.
//
// The queue and its drop rule are the telemetry queue's (telemetry_queue.h).

#include <algorithm>
#include <cmath>
#include <exception>
#include <iostream>
#include <string_view>
#include <unordered_map>

#include "Core/che/ai_save_manager.h"
#include "Core/che/che_engine.h"
#include "Core/che/che_text.h"
#include "Core/che/identifier_metrics.h"
#include "Core/che/lstm_network.h"
#include "Core/che/metric_names.h"
#include "Core/che/sample_window.h"
#include "Core/shared-utils/elapsed.h"
#include "Core/shared-utils/json_writer.h"
#include "Core/shared-utils/logger.h"
#include "Platform/thread_name.h"

namespace Vantorix::CHE {
namespace {

constexpr auto kWorkerWait = std::chrono::seconds(1);
constexpr auto kLstmStopWait = std::chrono::seconds(10);
constexpr std::size_t kMaxStringBytes = 100;

bool IsAllowedByte(unsigned char byte) {
  return (byte >= 0x20 && byte <= 0x7E) || byte == '\t' || byte == '\n' || byte == '\r';
}

}  // namespace

void CHEEngine::ProcessTelemetryBatch(const TelemetryBatch& batch) {
  if (!running_.load() || batch.metrics.empty()) return;
  MutexLock producer(producer_mutex_);
  const Clock::SteadyTime now = clock_.SteadyNow();
  const std::int64_t interval_ms = last_batch_time_ ? WholeMilliseconds(now - *last_batch_time_) : 0;
  const std::int32_t number = ++batch_counter_;

  if (number <= 20 || number % 100 == 0) {
    VLOG_DEBUG(CHE_ENGINE, "\n[CHE BATCH] ============ Batch #{} ============", number);
    VLOG_DEBUG(CHE_ENGINE, "[CHE BATCH] Metrics count: {}", batch.metrics.size());
    VLOG_DEBUG(CHE_ENGINE, "[CHE BATCH] Time since last batch: {}ms", interval_ms);
    VLOG_DEBUG(CHE_ENGINE, "[CHE BATCH] Processing rate: {} batches/sec",
               StreamNumber(1000.0 / static_cast<double>(interval_ms)));
    VLOG_DEBUG(CHE_ENGINE, "[CHE BATCH] Metric breakdown:");
    std::unordered_map<std::string_view, std::size_t> per_type;
    for (const auto& metric : batch.metrics) ++per_type[metric.component_type];
    for (const auto& [type, count] : per_type) VLOG_DEBUG(CHE_ENGINE, "  - {}: {} metrics", type, count);
  }
  last_batch_time_ = now;
  // The collector hands over a cycle's processes before its batch.
  EndProcessFeed();

  queue_.MakeRoom(batch.metrics.size());
  queue_.ReportDroppedBatches();
  // Identifiers go first, each kind in its order: the steps that run on a
  // batch's last item then see a measurement.
  std::vector<const TelemetryMetric*> order;
  order.reserve(batch.metrics.size());
  for (const TelemetryMetric& metric : batch.metrics) {
    if (IsIdentifierMetric(metric.metric_name)) order.push_back(&metric);
  }
  for (const TelemetryMetric& metric : batch.metrics) {
    if (!IsIdentifierMetric(metric.metric_name)) order.push_back(&metric);
  }
  const std::size_t last = order.size() - 1;
  for (std::size_t i = 0; i < order.size(); ++i) {
    const TelemetryMetric& metric = *order[i];
    TelemetryData item{metric.component_type,
                       metric.component_id,
                       metric.metric_name,
                       metric.value,
                       batch.timestamp,
                       number,
                       i == last};
    queue_.Push(std::move(item));
  }
  queue_.NotifyWorker();
}

std::size_t CHEEngine::QueuedItems() { return queue_.Size(); }

void CHEEngine::HoldWorkerForTesting(bool held) { queue_.SetHeld(held); }

bool CHEEngine::WaitUntilDrained(std::chrono::milliseconds limit) { return queue_.WaitUntilDrained(limit); }

void CHEEngine::WorkerThreadFunc() {
  vantorix::platform::SetCurrentThreadName("vx-che-worker");
  VLOG_DEBUG(CHE_ENGINE, "[CHE WORKER] Thread started, waiting for telemetry data...");
  bool first_data = false;
  while (queue_.WaitForWork(running_, kWorkerWait)) {
    // The whole queue is drained before the running flag is looked at again.
    while (std::optional<TelemetryData> item = queue_.TakeNext()) {
      if (!first_data) {
        VLOG_DEBUG(CHE_ENGINE, "[CHE WORKER] First data received! Starting processing...");
        first_data = true;
      }
      HandleQueuedItem(*item);
      queue_.FinishItem();
      const std::int64_t t = total_samples_.load();
      if (InWindow(t, 995, 1005)) {
        VLOG_DEBUG(CHE_ENGINE, "[CHE WORKER] Mutex locked again for sample {}, continuing loop", t);
      }
    }
  }
  queue_.WorkerStopped();
  VLOG_DEBUG(CHE_ENGINE, "[CHE WORKER] Thread stopping...");
}

void CHEEngine::HandleQueuedItem(TelemetryData& item) {
  if (item.component_type.empty() || item.component_id.empty() || item.metric_name.empty()) {
    std::cerr << "[CHE WORKER] WARNING: Received empty telemetry data, skipping" << std::endl;
    // A batch's last item still ends the batch; the validation refuses it.
    if (!item.last_of_batch) return;
  }
  for (std::string* text : {&item.component_type, &item.component_id, &item.metric_name}) {
    if (text->size() > kMaxStringBytes) text->resize(kMaxStringBytes);
  }
  std::int64_t t = total_samples_.load();
  if (InWindow(t, 994, 1004)) VLOG_DEBUG(CHE_ENGINE, "[CHE WORKER] About to process sample {}", t + 1);
  const Clock::SteadyTime started = SystemClock().SteadyNow();
  try {
    ProcessDataBatch(item);
  } catch (const std::exception& e) {
    std::cerr << "[CHE WORKER] ERROR processing data: " << e.what() << std::endl;
  } catch (...) {
    std::cerr << "[CHE WORKER] ERROR processing data: unknown exception" << std::endl;
  }
  // The pipeline's time, smoothed: the first sample sets it.
  const double elapsed_ms = std::chrono::duration<double, std::milli>(SystemClock().SteadyNow() - started).count();
  const double smoothed = processing_time_ms_.load();
  processing_time_ms_.store(smoothed < 0.0 ? elapsed_ms : smoothed * 0.95 + elapsed_ms * 0.05);

  t = total_samples_.load();
  const bool traced = InWindow(t, 995, 1005);
  if (traced) {
    VLOG_DEBUG(CHE_ENGINE, "[CHE WORKER] ProcessDataBatch returned for sample {}", t);
    VLOG_DEBUG(CHE_ENGINE, "[CHE WORKER] About to call UpdateLearningPhase for sample {}", t);
  }
  try {
    UpdateLearningPhase();
  } catch (const std::exception& e) {
    std::cerr << "[CHE WORKER] ERROR updating learning phase: " << e.what() << std::endl;
  } catch (...) {
    std::cerr << "[CHE WORKER] ERROR updating learning phase: unknown exception" << std::endl;
  }
  if (traced) {
    VLOG_DEBUG(CHE_ENGINE, "[CHE WORKER] UpdateLearningPhase returned for sample {}", t);
    VLOG_DEBUG(CHE_ENGINE, "[CHE WORKER] About to lock mutex again for sample {}", t);
  }
}

bool CHEEngine::ValidateTelemetryData(const TelemetryData& data) const {
  const double v = data.value;
  if (std::isnan(v) || std::isinf(v)) return false;
  const std::string& metric = data.metric_name;
  if (metric == "available_bytes" || metric == "used_bytes" || metric == "total_bytes" || metric == "frequency_hz" ||
      metric == MetricNames::kClockSpeed) {
    if (std::fabs(v) > 1e15) return false;
  } else if (metric == MetricNames::kUtilizationPercent || metric == "load_percent") {
    if (v < -10.0 || v > 110.0) return false;
  } else if (metric == MetricNames::kTemperature) {
    if (v < -50.0 || v > 150.0) return false;
  } else if (std::fabs(v) > 1e12) {
    return false;
  }
  for (const std::string* text : {&data.component_type, &data.component_id, &data.metric_name}) {
    if (text->empty() || text->size() > kMaxStringBytes) return false;
  }
  for (const std::string* text : {&data.component_type, &data.component_id, &data.metric_name}) {
    for (const char c : *text) {
      if (!IsAllowedByte(static_cast<unsigned char>(c))) {
        std::cerr << "[CHE] Corrupted string detected in telemetry data" << std::endl;
        return false;
      }
    }
  }
  if (metric == MetricNames::kUtilizationPercent && (v < 0.0 || v > 100.0)) return false;
  if (metric == MetricNames::kTemperature && (v < -50.0 || v > 200.0)) return false;
  return true;
}

bool CHEEngine::Start() {
  if (running_.load()) return true;
  {
    MutexLock lock(lifecycle_mutex_);
    stopped_ = false;
  }
  running_ = true;
  try {
    worker_thread_ = std::make_unique<std::thread>([this] { WorkerThreadFunc(); });
    // The first cloud priors soon after start; a thread that cannot be
    // created only delays them to the periodic fetch.
    try {
      const Clock::SteadyTime first_fetch = PriorsFirstFetchTime();
      JoinThread(priors_once_thread_);
      priors_once_thread_ = std::make_unique<std::thread>([this, first_fetch] { OneShotPriorsFetchBody(first_fetch); });
    } catch (const std::exception&) {
    }
    priors_thread_running_ = true;
    priors_thread_ = std::make_unique<std::thread>([this] { PriorsRefreshLoop(); });
  } catch (const std::exception& e) {
    std::cerr << "[CHE] Failed to start: " << e.what() << std::endl;
    running_ = false;
    priors_thread_running_ = false;
    queue_.WakeWorker();
    JoinThread(worker_thread_);
    {
      MutexLock lock(lifecycle_mutex_);
      stopped_ = true;
    }
    lifecycle_cv_.notify_all();
    JoinThread(priors_once_thread_);
    return false;
  }
  VLOG_DEBUG(CHE_ENGINE, "[CHE] Engine started in phase {}", PhaseName(learning_phase_.load()));
  return true;
}

void CHEEngine::Stop() {
  std::unique_ptr<std::thread> enabler;
  {
    MutexLock lock(lifecycle_mutex_);
    stopped_ = true;
    enabler = std::move(auto_save_thread_);
  }
  lifecycle_cv_.notify_all();
  JoinThread(enabler);
  JoinThread(priors_once_thread_);

  if (!running_.exchange(false)) return;
  queue_.WakeWorker();
  JoinThread(worker_thread_);
  priors_thread_running_ = false;
  { std::lock_guard lock(priors_wait_mutex_); }
  priors_cv_.notify_all();
  JoinThread(priors_thread_);
  StopLstmTraining();
  // The restore reads the progress row: without it a restart goes back to
  // the last periodic save.
  SaveFinalLearningProgress();
  SaveEverything();
  VLOG_DEBUG(CHE_ENGINE, "[CHE] All subsystems saved. Engine stopped.");
}

void CHEEngine::StopLstmTraining() {
  const auto lstm = lstm_network_;
  if (!lstm) return;
  VLOG_DEBUG(CHE_ENGINE, "[CHE] Stopping LSTM training...");
  // A run stops after its current batch and is joined; the wait is the bound
  // should it not. Real time: the limit is the service's, not the engine clock's.
  lstm->StopTraining();
  if (!lstm->WaitUntilIdle(kLstmStopWait)) {
    VLOG_WARN(CHE_ENGINE, "[CHE] WARNING: LSTM training thread did not stop in 10 seconds");
  }
  VLOG_DEBUG(CHE_ENGINE, "[CHE] LSTM training stopped");
}

void CHEEngine::SaveEverything() {
  VLOG_DEBUG(CHE_ENGINE, "[CHE] Saving all subsystems before shutdown...");
  const auto manager = SaveManager();
  if (!manager) return;
  if (manager->IsReady()) {
    manager->RequestSave(SaveType::AI_MODELS, true);
    // The thresholds are saved here, while the database still runs, and not
    // left to the threshold manager's destruction at process exit.
    manager->RequestSaves({SaveType::LEARNING_METRICS, SaveType::PATTERNS, SaveType::BEHAVIORAL_SIGS,
                           SaveType::BASELINES, SaveType::THRESHOLDS},
                          true);
    manager->EmergencySave();
  }
  // Runs what is still queued before it returns.
  manager->Stop();
}

}  // namespace Vantorix::CHE
