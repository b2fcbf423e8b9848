/*
 * Collects save requests in two queues and carries them out in batches, partly on a dedicated save
 * thread and partly as one task on the database writer. A request enters through RequestSave, is
 * taken by SaveThreadFunction and split by HandOver; both parts go through RunWithRetry, which
 * puts a failed request back into its queue. Initialize must come first, since Start and
 * RequestSave refuse to work until ready_ is set. Stop ends the thread, then keeps handing over
 * requeued requests until the writer is drained or the time budget is spent.
 */
#include "Core/che/ai_save_manager.h"

#include <algorithm>
#include <exception>

#include "Core/database/db_operations_handler.h"
#include "Core/database/db_write_queue.h"
#include "Core/shared-utils/logger.h"
#include "Platform/thread_name.h"

namespace Vantorix::CHE {
namespace {

constexpr std::size_t kBatchSize = 5;
// One budget for all rounds of the drain loop in Stop: if the first round takes 4 s, the next wait
// gets at most 6 s.
constexpr std::int64_t kDrainTimeoutMs = 10000;
// Last-save times start one day in the past, so the first request of a type passes the spacing
// test, whose longest spacing is 60 s.
constexpr int kFirstSaveAge = 86400;

// Minimum spacing of non-critical requests, in seconds.
int SpacingSeconds(SaveType type) {
  switch (type) {
    case SaveType::AI_MODELS:
      return 30;
    case SaveType::PATTERNS:
    case SaveType::BEHAVIORAL_SIGS:
      return 60;
    case SaveType::THRESHOLDS:
      return 10;
    default:
      return 5;
  }
}

// Saves that write model files run on the save thread; the others are
// database saves and run in the writer's batch.
bool RunsOnSaveThread(SaveType type) {
  // A full checkpoint and an emergency save both begin with the model files, so the whole request
  // stays off the writer; their SQL reaches it through RunStatements.
  return type == SaveType::AI_MODELS || type == SaveType::FULL_CHECKPOINT || type == SaveType::EMERGENCY_SAVE;
}

}  // namespace

// Shared by the manager and its queued tasks, so the mutex and the pointer outlive the manager for
// as long as a task still holds them.
struct AISaveManager::Lifeline {
  std::mutex mutex;
  AISaveManager* manager = nullptr;  // guarded by mutex; null once destroyed
};

AISaveManager::AISaveManager(const Clock& clock) : clock_(clock), lifeline_(std::make_shared<Lifeline>()) {
  lifeline_->manager = this;
}

AISaveManager::~AISaveManager() {
  // An exception that left a destructor would end the process, so a failing Stop is swallowed.
  try {
    Stop();
  } catch (...) {
  }
  // A batch still queued on the writer (a drain that timed out) finds the
  // manager gone; one running now is waited for.
  std::lock_guard lock(lifeline_->mutex);
  lifeline_->manager = nullptr;
}

void AISaveManager::Initialize(SaveFacade* engine, Database::DbOperationsHandler* db_handler) {
  {
    std::lock_guard lock(queue_mutex_);
    engine_ = engine;
    db_handler_ = db_handler;
    // Set before the table below is filled, yet harmless to RequestSave: it may see ready_ early
    // but then waits for queue_mutex_, which is held until the times are in place.
    ready_ = true;
    const Clock::SteadyTime now = clock_.SteadyNow();
    // A type without an entry is not held back, because RequestSave skips the spacing test when it
    // finds no last-save time.
    for (int type = 0; type <= static_cast<int>(SaveType::FULL_CHECKPOINT); ++type) {
      last_save_[static_cast<SaveType>(type)] = now - std::chrono::seconds(kFirstSaveAge);
    }
    // Counts the first automatic save from here, so it comes a full interval later and not at
    // once.
    last_auto_save_ = now;
  }
  VLOG_INFO(CHE_ENGINE, "[SAVE_MANAGER] Initialized with CHE engine and database handler");
}

void AISaveManager::Start() {
  if (!ready_) {
    VLOG_ERROR(CHE_ENGINE, "[SAVE_MANAGER] Cannot start - not initialized!");
    return;
  }
  if (save_thread_ && save_thread_->joinable()) {
    VLOG_INFO(CHE_ENGINE, "[SAVE_MANAGER] Already running");
    return;
  }
  // Cleared so that the manager can be started again after a Stop.
  stop_ = false;
  save_thread_ = std::make_unique<std::thread>([this] {
    vantorix::platform::SetCurrentThreadName("vx-che-save");
    // An exception leaving a thread function would terminate the process; here it ends just the
    // save thread and is logged.
    try {
      SaveThreadFunction();
    } catch (const std::exception& e) {
      VLOG_ERROR(CHE_ENGINE, "[SAVE_MANAGER] Save thread failed: {}", e.what());
    } catch (...) {
      VLOG_ERROR(CHE_ENGINE, "[SAVE_MANAGER] Save thread failed");
    }
  });
  VLOG_INFO(CHE_ENGINE, "[SAVE_MANAGER] Started save thread");
}

void AISaveManager::Stop() {
  // Makes a second Stop harmless, which the destructor relies on when the owner has already
  // stopped the manager.
  if (!save_thread_ || !save_thread_->joinable()) return;
  VLOG_INFO(CHE_ENGINE, "[SAVE_MANAGER] Stopping...");
  std::size_t pending = 0;
  {
    std::lock_guard lock(queue_mutex_);
    pending = normal_queue_.size() + critical_queue_.size();
  }
  // With both queues empty the emergency save is skipped. Otherwise it runs on the calling thread
  // while the save thread is still alive.
  if (pending > 0) {
    VLOG_INFO(CHE_ENGINE, "[SAVE_MANAGER] Processing {} pending saves...", pending);
    EmergencySave();
  }
  {
    std::lock_guard lock(queue_mutex_);
    // Changed under the queue lock so that the save thread cannot test its wait condition, miss
    // the change and then sleep through the notification.
    stop_ = true;
  }
  queue_cv_.notify_all();
  save_thread_->join();  // the thread hands over what is still queued before it ends

  // Batches that fail queue their requests again; those are handed over too
  // while the drain budget lasts (each request runs at most 4 times).
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kDrainTimeoutMs);
  try {
    auto* writer = Database::DbWriteQueue::GetInstance();
    while (writer->IsRunning()) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0 || !writer->WaitForDrain(left.count())) break;
      {
        std::lock_guard lock(queue_mutex_);
        if (normal_queue_.empty() && critical_queue_.empty()) break;
      }
      // Runs on the calling thread, since the save thread has already been joined.
      FlushQueues();
    }
  } catch (...) {
    // The drain is best effort; a failure of the wait changes nothing stored.
  }
  save_thread_.reset();
  VLOG_INFO(CHE_ENGINE, "[SAVE_MANAGER] Stopped");
}

void AISaveManager::RequestSave(SaveType type, bool critical) {
  if (!ready_) {
    VLOG_ERROR(CHE_ENGINE, "[SAVE_MANAGER] Not ready - save request ignored");
    return;
  }
  {
    std::lock_guard lock(queue_mutex_);
    if (!critical) {
      const auto last = last_save_.find(type);
      if (last != last_save_.end()) {
        const auto elapsed =
            std::chrono::duration_cast<std::chrono::seconds>(clock_.SteadyNow() - last->second).count();
        // Whole seconds since the last successful save count: a THRESHOLDS request after 9.9 s
        // reads as 9 and is dropped without a report, one after 10 s passes. Requests made before
        // the first one has succeeded are all queued, as last_save_ has not moved yet.
        if (elapsed < SpacingSeconds(type)) return;
      }
    }
    SaveRequest request{type, critical, 0};
    if (critical) {
      critical_queue_.push_back(request);
    } else {
      normal_queue_.push_back(request);
    }
  }
  if (critical) VLOG_INFO(CHE_ENGINE, "[SAVE_MANAGER] Critical save requested: {}", SaveTypeToString(type));
  queue_cv_.notify_one();
}

void AISaveManager::RequestSaves(const std::vector<SaveType>& types, bool critical) {
  // Each type is judged on its own, so some may be queued while others are dropped for spacing.
  for (SaveType type : types) RequestSave(type, critical);
}

void AISaveManager::SetOperationForTesting(std::function<bool(const SaveRequest&)> operation) {
  operation_override_ = std::move(operation);
}

std::vector<SaveRequest> AISaveManager::TakeBatch() {
  std::vector<SaveRequest> batch;
  // Critical requests fill the batch first: with 7 critical and 2 normal waiting, the first batch
  // holds 5 critical, the second 2 critical and 2 normal.
  while (batch.size() < kBatchSize && !critical_queue_.empty()) {
    batch.push_back(critical_queue_.front());
    critical_queue_.pop_front();
  }
  while (batch.size() < kBatchSize && !normal_queue_.empty()) {
    batch.push_back(normal_queue_.front());
    normal_queue_.pop_front();
  }
  return batch;
}

void AISaveManager::SaveThreadFunction() {
  VLOG_INFO(CHE_ENGINE, "[SAVE_MANAGER] Save thread started");
  while (!stop_) {
    std::vector<SaveRequest> batch;
    {
      std::unique_lock lock(queue_mutex_);
      // An interval below 1 s would make this wait end at once, a busy loop.
      const int interval = std::max(1, auto_save_interval_.load());
      clock_.WaitUntil(queue_cv_, lock, clock_.SteadyNow() + std::chrono::seconds(interval),
                       [this] { return stop_ || !normal_queue_.empty() || !critical_queue_.empty(); });
      // Leaves without taking a batch; FlushQueues below the loop picks up what is queued.
      if (stop_) break;
      const Clock::SteadyTime now = clock_.SteadyNow();
      // Waiting requests postpone the automatic save. A wake-up 12 s into a 30 s interval just
      // takes its batch.
      if (auto_save_enabled_ && normal_queue_.empty() && critical_queue_.empty() &&
          std::chrono::duration_cast<std::chrono::seconds>(now - last_auto_save_).count() >= interval) {
        // Pushed directly because queue_mutex_ is already held and RequestSave would lock it
        // again; the spacing test is therefore bypassed.
        for (SaveType type : {SaveType::AI_MODELS, SaveType::LEARNING_METRICS, SaveType::THRESHOLDS}) {
          normal_queue_.push_back({type, false, 0});
        }
        last_auto_save_ = now;
        VLOG_INFO(CHE_ENGINE, "[SAVE_MANAGER] Auto-save triggered");
      }
      batch = TakeBatch();
    }
    // Must run without queue_mutex_, which the save operations and the retry path lock themselves.
    if (!batch.empty()) HandOver(std::move(batch));
  }
  // Nothing queued is left behind at stop: it all goes to the writer.
  FlushQueues();
  VLOG_INFO(CHE_ENGINE, "[SAVE_MANAGER] Save thread stopped");
}

void AISaveManager::FlushQueues() {
  for (;;) {
    std::vector<SaveRequest> batch;
    {
      // Locked anew for each batch, so a request that failed during HandOver is back in a queue
      // and is taken by a later round.
      std::lock_guard lock(queue_mutex_);
      batch = TakeBatch();
    }
    if (batch.empty()) return;
    HandOver(std::move(batch));
  }
}

void AISaveManager::HandOver(std::vector<SaveRequest> batch) {
  Database::DbOperationsHandler* db = DbHandler();
  // Without a handler the whole batch is dropped, model saves included, and nothing is queued
  // again.
  if (db == nullptr) {
    VLOG_ERROR(CHE_ENGINE, "[SAVE_MANAGER] Batch of {} saves dropped: no database handler", batch.size());
    return;
  }
  if (!Database::DbWriteQueue::GetInstance()->IsRunning()) {
    VLOG_ERROR(CHE_ENGINE, "[SAVE_MANAGER] Batch of {} saves dropped: the database writer is not running",
               batch.size());
    return;
  }
  const std::size_t count = batch.size();
  std::vector<SaveRequest> database_saves;
  for (const SaveRequest& request : batch) {
    if (RunsOnSaveThread(request.type)) {
      // Finished before the writer task below is queued, so within a batch the model files come
      // before the database saves.
      RunWithRetry(request);
    } else {
      database_saves.push_back(request);
    }
  }
  VLOG_INFO(CHE_ENGINE, "[SAVE_MANAGER] Batch save handed over: {} operations", count);
  // Queued even when the batch held model saves alone, because the task also counts the batch
  // towards the next WAL checkpoint.
  db->QueueWriteOperation(
      [lifeline = lifeline_, database_saves = std::move(database_saves), count] {
        // Held for the whole task, which is what makes the destructor wait for a running batch.
        std::lock_guard lock(lifeline->mutex);
        AISaveManager* self = lifeline->manager;
        if (self == nullptr) return;
        for (const SaveRequest& request : database_saves) self->RunWithRetry(request);
        VLOG_INFO(CHE_ENGINE, "[SAVE_MANAGER] Batch save completed: {} operations", count);
        self->CountProcessed(count);
      },
      "SaveManager:BatchSave");
}

void AISaveManager::RunWithRetry(SaveRequest request) {
  if (ExecuteSaveRequest(request)) return;
  // With a limit of 3 the request runs at counts 0, 1, 2 and 3; the fourth failure falls through
  // and is logged as 4 attempts.
  if (request.retry_count < max_retries_) {
    ++request.retry_count;
    // Taken at the save thread's next wake-up.
    std::lock_guard lock(queue_mutex_);
    (request.critical ? critical_queue_ : normal_queue_).push_back(request);
    return;
  }
  VLOG_ERROR(CHE_ENGINE, "[SAVE_MANAGER] {} save dropped after {} attempts: {}", SaveTypeToString(request.type),
             request.retry_count + 1, GetLastError());
}

void AISaveManager::CountProcessed(std::size_t requests) {
  processed_since_checkpoint_ += static_cast<int>(requests);
  // At the default threshold of 100, twenty full batches of 5 trigger a checkpoint. Any surplus is
  // discarded: 98 + 5 = 103 also restarts at 0.
  if (processed_since_checkpoint_ >= checkpoint_threshold_) {
    CheckpointWAL();
    processed_since_checkpoint_ = 0;
  }
}

bool AISaveManager::ExecuteSaveRequest(const SaveRequest& request) {
  bool ok = false;
  // Turns exceptions into an ordinary failure, so that RunWithRetry can queue the request again
  // and neither the save thread nor the writer task is cut short.
  try {
    ok = operation_override_ ? operation_override_(request) : RunOperation(request.type);
  } catch (const std::exception& e) {
    SetLastError(e.what());
    ok = false;
  } catch (...) {
    SetLastError("Unknown exception");
    ok = false;
  }
  if (ok) {
    std::lock_guard lock(queue_mutex_);
    // Moved on success alone, so a failed save does not block the next request. The time belongs
    // to the request's own type: an emergency save leaves the AI_MODELS spacing untouched.
    last_save_[request.type] = clock_.SteadyNow();
  }
  return ok;
}

bool AISaveManager::RunOperation(SaveType type) {
  switch (type) {
    case SaveType::AI_MODELS:
      return SaveAIModels();
    case SaveType::PATTERNS:
      return SavePatterns();
    case SaveType::BEHAVIORAL_SIGS:
      return SaveBehavioralSignatures();
    case SaveType::BASELINES:
      return SaveBaselines();
    case SaveType::THRESHOLDS:
      return SaveThresholds();
    case SaveType::LEARNING_METRICS:
      return SaveLearningMetrics();
    case SaveType::STATE_HISTORY:
      return SaveStateHistory();
    case SaveType::ANOMALIES:
      return SaveAnomalies();
    case SaveType::FULL_CHECKPOINT:
      return SaveFullCheckpoint();
    case SaveType::EMERGENCY_SAVE:
      return SaveAIModels() && SaveLearningMetrics() && SaveThresholds();
  }
  // A value outside the listed types counts as a failed save.
  return false;
}

bool AISaveManager::EmergencySave() {
  if (!ready_) return false;
  VLOG_INFO(CHE_ENGINE, "[SAVE_MANAGER] Emergency save initiated...");
  // Bypasses the queues, the spacing and the retries: one attempt, whose result goes straight to
  // the caller.
  const bool ok = ExecuteSaveRequest({SaveType::EMERGENCY_SAVE, true, 0});
  if (ok) {
    VLOG_INFO(CHE_ENGINE, "[SAVE_MANAGER] Emergency save completed successfully");
  } else {
    VLOG_ERROR(CHE_ENGINE, "[SAVE_MANAGER] Emergency save FAILED!");
  }
  return ok;
}

SaveFacade* AISaveManager::Engine() {
  // The pointer is copied and the lock released before use, so a long save never holds up
  // RequestSave.
  std::lock_guard lock(queue_mutex_);
  return engine_;
}

Database::DbOperationsHandler* AISaveManager::DbHandler() {
  std::lock_guard lock(queue_mutex_);
  return db_handler_;
}

void AISaveManager::SetLastError(const std::string& text) {
  // Failures come from the save thread, the writer and direct callers alike; the latest text
  // replaces the one before.
  std::lock_guard lock(error_mutex_);
  last_error_ = text;
}

std::string AISaveManager::GetLastError() const {
  std::lock_guard lock(error_mutex_);
  return last_error_;
}

}  // namespace Vantorix::CHE
