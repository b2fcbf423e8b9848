/*
 * Runs queued closures on one thread and, when the FIFO is empty, decides from log size and
 * elapsed time whether to checkpoint. EnqueueWrite puts a task into the FIFO under mutex_;
 * ProcessQueue moves it out and runs it through RunTask with the lock released. An idle pass goes
 * through CheckWal to CheckpointSection, which picks the emergency or the regular sequence.
 * work_cv_ wakes the worker and drained_cv_ wakes the callers of WaitForDrain. Start has to come
 * before EnqueueWrite, which refuses tasks while the queue is not running.
 */
#include "Core/database/db_write_queue.h"

#include <algorithm>
#include <filesystem>
#include <stdexcept>
#include <string>

#include "Core/database/db_log.h"
#include "Core/database/sqlite_manager.h"
#include "Core/shared-utils/elapsed.h"
#include "Platform/thread_name.h"

namespace Vantorix::Database {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr auto kIdleWait = milliseconds(100);
// The longest idle wait once the log is settled: commits made outside the
// queue (synchronous operations) are seen within it.
constexpr auto kSettledWait = milliseconds(1000);
constexpr auto kTaskPause = milliseconds(10);
constexpr auto kSlowTask = milliseconds(1000);
// In bytes. Both bounds are exclusive: 102400 is below the regular band, 102401 to 524288 is
// inside it, and 524289 calls for an emergency checkpoint.
constexpr std::uintmax_t kRegularBandLow = 102400;
constexpr std::uintmax_t kEmergencyThreshold = 524288;
constexpr auto kRegularInterval = milliseconds(500);
// Keep this longer than kRegularInterval: the idle wait in ProcessQueue is computed from the
// regular interval alone.
constexpr auto kEmergencyCooldown = milliseconds(2000);
constexpr auto kModeWait = milliseconds(500);
constexpr int kEmergencyBusyTimeoutMs = 10000;

// Numbers accepted tasks for the log only. It is raised after the queue lock is released, so with
// concurrent callers the numbers can differ from the FIFO order.
std::atomic<std::uint32_t> g_write_sequence{0};
std::uint32_t g_emergency_not_shrinking = 0;  // worker only
std::uint32_t g_regular_stable = 0;           // worker only

// Gives 0 both for a missing file and for a failed size query. Without the check of ec, a failure
// would come back as the largest possible value.
std::uintmax_t WalSize(const std::string& wal_path) {
  std::error_code ec;
  if (!std::filesystem::exists(wal_path, ec)) return 0;
  const auto size = std::filesystem::file_size(wal_path, ec);
  return ec ? 0 : size;
}

// Every frame of the log is in the database file: until the next commit
// another checkpoint would do nothing.
bool CopiedWholeLog(const SQLiteManager::CheckpointResult& result) {
  // 120 of 120 frames counts as the whole log, and so does an empty log with 0 of 0; 80 of 120
  // does not, and the worker then keeps checking.
  return result.busy == 0 && result.checkpointed_frames >= result.log_frames;
}

// Compares file sizes only. SQLite normally keeps the length of the log file after PASSIVE, FULL
// and RESTART, so "NO" can also follow a checkpoint that copied every frame.
const char* Reduced(std::uintmax_t before, std::uintmax_t after) {
  return after < before ? "YES" : "NO (FAKE SUCCESS!)";
}

}  // namespace

DbWriteQueue* DbWriteQueue::GetInstance() {
  // Constructed first so that they outlive the queue, whose destruction stops
  // the worker (which logs and may still touch the connection).
  Logger::GetInstance();
  SQLiteManager::GetInstance();
  static DbWriteQueue instance;
  return &instance;
}

DbWriteQueue::DbWriteQueue() = default;

DbWriteQueue::~DbWriteQueue() {
  // An exception leaving a destructor would terminate the process, so one thrown while stopping
  // ends here.
  try {
    Stop();
  } catch (...) {
  }
}

// The worker reads the delay once as it starts; a change made while it runs counts from the next
// Start.
void DbWriteQueue::SetStartDelay(std::chrono::milliseconds delay) { start_delay_ms_ = delay.count(); }

// While no worker runs, the stored id is the default one, which matches no running thread, so the
// answer is false for every caller.
bool DbWriteQueue::IsWorkerThread() const { return worker_id_.load() == std::this_thread::get_id(); }

std::size_t DbWriteQueue::QueuedCount() {
  std::lock_guard lock(mutex_);
  return tasks_.size();
}

std::size_t DbWriteQueue::PeakQueuedCount() {
  std::lock_guard lock(mutex_);
  return peak_queued_;
}

void DbWriteQueue::Start() {
  std::lock_guard lifecycle(lifecycle_mutex_);
  if (running_) return;
  if (worker_.joinable()) worker_.join();
  // Has to be cleared before the thread exists: a flag left from an earlier Stop would end the new
  // worker at its first empty FIFO.
  stop_requested_ = false;
  running_ = true;
  {
    std::lock_guard lock(mutex_);
    in_flight_ = 0;
    accepting_ = true;
  }
  worker_ = std::thread([this] {
    vantorix::platform::SetCurrentThreadName("vx-db-writer");
    ProcessQueue();
  });
  DB_LOG_T_INFO("] [DB_QUEUE] Database write queue started");
}

// Blocks until the FIFO has been drained. Under a Pause it also waits for the matching Resume,
// because the worker tests the pause before the stop request.
void DbWriteQueue::Stop() {
  if (IsWorkerThread()) {
    DB_LOG_T_ERROR("] [DB_QUEUE] ERROR: Stop called from a write task; ignored");
    return;
  }
  std::lock_guard lifecycle(lifecycle_mutex_);
  if (!running_) return;
  DB_LOG_T_INFO("] [DB_QUEUE] Stopping database write queue...");
  {
    std::lock_guard lock(mutex_);
    // Set under mutex_ so that the change cannot fall between the worker's test of its wait
    // condition and its going to sleep, where the notification would be lost.
    stop_requested_ = true;
  }
  work_cv_.notify_all();
  if (worker_.joinable()) worker_.join();
  // Cleared only after the join, so tasks that arrive while the worker drains are still accepted
  // and run.
  running_ = false;
  {
    std::lock_guard lock(mutex_);
    drained_cv_.notify_all();
  }
  DB_LOG_T_INFO("] [DB_QUEUE] Database write queue stopped. Processed: {}, Failed: {}", processed_.load(),
                failed_.load());
}

// An empty function is accepted too; it fails later in RunTask and is counted there.
void DbWriteQueue::EnqueueWrite(Task task) {
  bool accepted = false;
  std::size_t queued = 0;
  {
    std::lock_guard lock(mutex_);
    // Read under the same lock in which the worker clears accepting_, so a task accepted here is
    // always seen by the worker before it leaves its loop.
    accepted = accepting_ && running_;
    if (accepted) {
      tasks_.push_back(std::move(task));
      queued = tasks_.size();
      // Measured after the push: the new task is included, a task already running is not.
      if (queued > peak_queued_) peak_queued_ = queued;
    }
  }
  if (!accepted) {
    DB_LOG_T_ERROR("] [DB_QUEUE] ERROR: Cannot enqueue - queue not running!");
    return;  // the task is destroyed here, outside the lock
  }
  const std::uint32_t sequence = ++g_write_sequence;
  DB_LOG_T_INFO("] [DB_WRITE_TRACKER #{}] Database write queued (Queue size: {})", sequence, queued);
  work_cv_.notify_one();
}

bool DbWriteQueue::WaitForDrain(std::int64_t timeout_ms) {
  if (IsWorkerThread()) {
    // The running task is part of the queue: it can never drain around itself.
    DB_LOG_T_ERROR("] [DB_QUEUE] ERROR: WaitForDrain called from a write task; not waiting");
    return false;
  }
  std::unique_lock lock(mutex_);
  // A zero or negative timeout puts the deadline at the present moment, which makes the call a
  // plain test of the current state.
  const auto deadline = Clock::now() + milliseconds(timeout_ms > 0 ? timeout_ms : 0);
  // in_flight_ is needed because a running task has already left tasks_; an empty FIFO alone would
  // report drained too early.
  return drained_cv_.wait_until(lock, deadline, [&] { return !running_ || (tasks_.empty() && in_flight_ == 0); });
}

void DbWriteQueue::Pause() {
  std::lock_guard lock(mutex_);
  ++paused_;
}

void DbWriteQueue::Resume() {
  {
    std::lock_guard lock(mutex_);
    // A surplus Resume is ignored. If the count could fall to -1, the next Pause would only bring
    // it to 0 and would not hold the worker.
    if (paused_ > 0) --paused_;
  }
  work_cv_.notify_all();
}

// Keeps the exceptions of a task away from the worker loop, where they would end the process. A
// failed task is logged and counted, not retried.
void DbWriteQueue::RunTask(Task& task, bool pause_after) {
  const auto started = Clock::now();
  try {
    if (!task) throw std::bad_function_call();
    task();
    ++processed_;
    const std::int64_t took_ms = MillisecondsSince(started);
    if (took_ms > kSlowTask.count()) DB_LOG_T_INFO("] [DB_QUEUE] Slow task completed in {}ms", took_ms);
  } catch (const std::exception& e) {
    DB_LOG_T_ERROR("] [DB_QUEUE] Task failed: {}", e.what());
    ++failed_;
  } catch (...) {
    DB_LOG_T_ERROR("] [DB_QUEUE] Task failed with unknown exception");
    ++failed_;
  }
  // Leaves a gap between tasks in normal operation. The caller turns it off once a stop is
  // requested, so 500 queued tasks do not add 5 seconds of sleep to the shutdown.
  if (pause_after) std::this_thread::sleep_for(kTaskPause);
}

void DbWriteQueue::ProcessQueue() {
  worker_id_ = std::this_thread::get_id();
  DB_LOG_T_INFO("] [DB_QUEUE] Worker thread started");
  // Tasks run from the first moment: a run that dies early must still leave
  // its session row and first writes on disk. Only the checkpoints wait out
  // the start delay, away from the start-up load.
  const auto checkpoints_from = Clock::now() + milliseconds(start_delay_ms_.load());
  bool checkpoints_started = false;
  last_checkpoint_ = Clock::now();
  // Dated back well past the 2-second cooldown, so the first oversized log found can trigger an
  // emergency at once.
  last_emergency_ = last_checkpoint_ - std::chrono::seconds(60);
  settled_ = false;  // the log of this run is measured at least once

  std::unique_lock lock(mutex_);
  for (;;) {
    if (paused_ > 0) {
      // The connection is away (a recovery): tasks keep their places, and
      // no checkpoint is tried on it.
      work_cv_.wait(lock, [&] { return paused_ == 0; });
      continue;
    }
    if (tasks_.empty()) {
      if (stop_requested_) break;  // everything queued has run
      const auto pass_time = Clock::now();
      if (!checkpoints_started && pass_time >= checkpoints_from) {
        checkpoints_started = true;
        DB_LOG_T_INFO("] [DB_QUEUE] Startup delay complete, beginning normal operation");
      }
      // The count is read before the log is looked at: a commit that lands
      // during the checkpoint leaves the log unsettled.
      const std::uint64_t commits = SQLiteManager::GetInstance()->CommitCount();
      if (checkpoints_started && !(settled_ && commits == settled_commits_)) {
        const WalDecision decision = CheckWal(pass_time);
        // The last test also covers logs outside the bands. A 40 KB log gets neither flag, yet is
        // checkpointed once more than 500 ms have passed. A 600 KB log seen 600 ms after an
        // emergency is still in its cooldown and gets the regular sequence instead.
        if (decision.force_emergency || decision.should_checkpoint || pass_time - last_checkpoint_ > kRegularInterval) {
          // Released because a checkpoint may wait and sleep; callers can queue tasks meanwhile.
          // That is why the FIFO and the stop flag are tested again before the idle wait below.
          lock.unlock();
          const bool complete = CheckpointSection(decision, pass_time);
          lock.lock();
          if (complete) {
            settled_ = true;
            settled_commits_ = commits;
          }
        }
      }
      if (tasks_.empty() && !stop_requested_) {
        Clock::time_point wake_at = pass_time + kIdleWait;
        if (!checkpoints_started) {
          wake_at = std::max(wake_at, checkpoints_from);
        } else if (settled_ && SQLiteManager::GetInstance()->CommitCount() == settled_commits_) {
          wake_at = pass_time + kSettledWait;
        } else {
          // The decision changes next when the regular interval has passed
          // (the size bands wait for it too, and the emergency cooldown is longer).
          wake_at = std::max(wake_at, last_checkpoint_ + kRegularInterval + milliseconds(1));
        }
        work_cv_.wait_until(lock, wake_at, [&] { return stop_requested_.load() || !tasks_.empty() || paused_ > 0; });
      }
      if (tasks_.empty() && in_flight_ == 0) drained_cv_.notify_all();
      continue;
    }
    Task task = std::move(tasks_.front());
    tasks_.pop_front();
    // Raised under the same lock as the pop, so WaitForDrain cannot find the FIFO empty while this
    // task is unaccounted for.
    ++in_flight_;
    const bool draining = stop_requested_;
    lock.unlock();
    RunTask(task, !draining);
    // Destroys what the task captured while mutex_ is free, since a captured object's destructor
    // might call the queue. It also comes before in_flight_ drops, so a drained queue holds no
    // captures.
    task = nullptr;
    lock.lock();
    if (in_flight_ > 0) --in_flight_;
    if (tasks_.empty() && in_flight_ == 0) drained_cv_.notify_all();
  }
  // Refuse from here on, atomically with the FIFO found empty.
  accepting_ = false;
  in_flight_ = 0;
  drained_cv_.notify_all();
  lock.unlock();
  DB_LOG_T_INFO("] [DB_QUEUE] Worker thread exiting");
  // Thread ids can be reused once a thread has ended; a stale one could make another thread pass
  // for the worker.
  worker_id_ = std::thread::id();
}

// Measures the log and sets the flags without changing any timestamp; ProcessQueue calls it with
// mutex_ held. With no open path or no log file both flags stay false.
DbWriteQueue::WalDecision DbWriteQueue::CheckWal(Clock::time_point pass_time) {
  WalDecision decision;
  try {
    const std::string path = SQLiteManager::GetInstance()->GetCurrentPath();
    if (path.empty()) return decision;
    const std::string wal_path = path + "-wal";
    std::error_code ec;
    if (!std::filesystem::exists(wal_path, ec)) {
      DB_LOG_T_DEBUG("] [WAL_CHECK] No WAL file exists at: {}", wal_path);
      return decision;
    }
    // This overload throws, for example when the file vanishes after the test above; the catch
    // below then returns a decision with both flags still false.
    decision.wal_bytes = std::filesystem::file_size(wal_path);
    const auto kb = decision.wal_bytes / 1024;
    DB_LOG_T_DEBUG("] [WAL_CHECK] Current WAL size: {}KB ({} bytes)", kb, decision.wal_bytes);
    if (decision.wal_bytes > kEmergencyThreshold) {
      const auto elapsed = pass_time - last_emergency_;
      if (elapsed <= kEmergencyCooldown) {
        DB_LOG_T_INFO("] [EMERGENCY_SKIP] WAL is {}KB but cooldown active ({}ms remaining)", kb,
                      WholeMilliseconds(kEmergencyCooldown - elapsed));
      } else {
        DB_LOG_T_INFO(
            "] [EMERGENCY_TRIGGER] WAL exceeds 512KB threshold! Size: {}KB. Time since last emergency: {}s "
            "(cooldown: 2s)",
            kb, std::chrono::duration_cast<std::chrono::seconds>(elapsed).count());
        decision.force_emergency = true;
        decision.should_checkpoint = true;
      }
    } else if (decision.wal_bytes > kRegularBandLow) {
      const auto elapsed = pass_time - last_checkpoint_;
      // For a 200 KB log, 600 ms since the last checkpoint gives true and exactly 500 ms gives
      // false.
      decision.should_checkpoint = elapsed > kRegularInterval;
      DB_LOG_T_DEBUG(
          "] [REGULAR_CHECK] WAL is {}KB. Time since last checkpoint: {}ms (interval: 500ms). Will checkpoint: {}", kb,
          WholeMilliseconds(elapsed), decision.should_checkpoint ? "YES" : "NO");
    }
  } catch (...) {
    // A file-system error ends the check; the pass goes on with what was set.
  }
  return decision;
}

bool DbWriteQueue::CheckpointSection(const WalDecision& decision, Clock::time_point pass_time) {
  DB_LOG_T_TRACE("] [DB_QUEUE] DEBUG: Entering checkpoint section (should={}, force={})",
                 decision.should_checkpoint ? 1 : 0, decision.force_emergency ? 1 : 0);
  SQLiteManager* manager = SQLiteManager::GetInstance();
  // Leaves last_checkpoint_ alone, so a closed connection does not count as a checkpoint and the
  // next idle passes try again.
  if (!manager->IsInitialized() || !manager->IsOpen()) return false;
  bool complete = false;
  try {
    if (decision.force_emergency) {
      // Set before the sequence runs, so an emergency that throws still starts the cooldown.
      // last_checkpoint_ below moves only when a sequence returns.
      last_emergency_ = pass_time;
      complete = EmergencySequence(decision.wal_bytes);
    } else {
      complete = RegularSequence(decision.wal_bytes);
    }
    last_checkpoint_ = pass_time;
  } catch (const std::exception& e) {
    DB_LOG_T_ERROR("] [DB_QUEUE] ERROR: Checkpoint exception: {}", e.what());
  } catch (...) {
    DB_LOG_T_ERROR("] [DB_QUEUE] ERROR: Unknown checkpoint exception!");
  }
  DB_LOG_T_TRACE("] [DB_QUEUE] DEBUG: Re-acquiring lock after checkpoint section...");
  return complete;
}

// Tries the modes in turn until one reports success, with a longer busy timeout for the duration.
// With four modes and a pause between them, the sleeps add up to at most 1500 ms, besides the time
// spent in SQLite.
bool DbWriteQueue::EmergencySequence(std::uintmax_t wal_before) {
  SQLiteManager* manager = SQLiteManager::GetInstance();
  DB_LOG_T_INFO("] [EMERGENCY_START] Beginning emergency checkpoint sequence. WAL before: {}KB", wal_before / 1024);
  DB_LOG_T_DEBUG("] [CHECKPOINT] Setting busy_timeout to 10000ms for emergency checkpoint");
  // The setting belongs to the connection, so other statements on it are affected as well until
  // the value is restored below.
  manager->ExecuteSQL("PRAGMA busy_timeout = " + std::to_string(kEmergencyBusyTimeoutMs) + ";");

  // Ordered from the mildest: PASSIVE does not wait for readers or writers, while TRUNCATE waits
  // for them and also cuts the log file to zero bytes.
  static const char* const kModes[] = {"PASSIVE", "FULL", "RESTART", "TRUNCATE"};
  const char* succeeded = nullptr;
  bool complete = false;
  for (int i = 0; i < 4 && succeeded == nullptr; ++i) {
    const std::string mode = kModes[i];
    if (mode == "TRUNCATE") {
      DB_LOG_T_DEBUG("] [CHECKPOINT_TRY] Attempting TRUNCATE checkpoint (last resort)...");
    } else {
      DB_LOG_T_DEBUG("] [CHECKPOINT_TRY] Attempting {} checkpoint...", mode);
    }
    const auto result = manager->PerformCheckpoint(mode);
    if (result.success) {
      DB_LOG_T_DEBUG("] [CHECKPOINT_RESULT] {} checkpoint ACTUALLY succeeded", mode);
      succeeded = kModes[i];
      // Success of the mode and a fully copied log are separate answers; only the second lets the
      // worker settle.
      complete = CopiedWholeLog(result);
      break;
    }
    DB_LOG_T_DEBUG("] [CHECKPOINT_RESULT] {} checkpoint failed (busy={}, frames={}, checkpointed={})", mode,
                   result.busy, result.log_frames, result.checkpointed_frames);
    if (i < 3) {
      DB_LOG_T_DEBUG("] [CHECKPOINT_WAIT] Waiting 500ms before {} checkpoint...", kModes[i + 1]);
      std::this_thread::sleep_for(kModeWait);
    }
  }

  // Back to the timeout the connection was opened with.
  const int restore_ms = manager->BusyTimeoutMs();
  DB_LOG_T_DEBUG("] [CHECKPOINT] Restoring busy_timeout to {}ms", restore_ms);
  manager->ExecuteSQL("PRAGMA busy_timeout = " + std::to_string(restore_ms) + ";");

  const std::string path = manager->GetCurrentPath();
  const std::uintmax_t wal_after = path.empty() ? 0 : WalSize(path + "-wal");
  if (succeeded != nullptr) {
    DB_LOG_T_INFO(
        "] [EMERGENCY_COMPLETE] Checkpoint mode {} reported SUCCESS. WAL size: before={}KB, after={}KB, "
        "reduced={}",
        succeeded, wal_before / 1024, wal_after / 1024, Reduced(wal_before, wal_after));
    if (wal_after >= wal_before) {
      ++g_emergency_not_shrinking;
      // Logs the 1st, 51st, 101st occurrence and so on, to keep a log file that holds its size
      // from filling the message log.
      if (g_emergency_not_shrinking % 50 == 1) {
        DB_LOG_T_ERROR("] [CHECKPOINT_INFO] Emergency checkpoint: WAL not shrinking (normal). Count: {}",
                       g_emergency_not_shrinking);
      }
    }
  } else {
    DB_LOG_T_ERROR("] [EMERGENCY_FAILED] All checkpoint modes failed! WAL remains at {}KB", wal_after / 1024);
  }
  return complete;
}

// Tries RESTART first, after which the next writer begins again at the start of the log file
// instead of extending it. It falls back to PASSIVE once, without a pause or a changed timeout.
bool DbWriteQueue::RegularSequence(std::uintmax_t wal_before) {
  SQLiteManager* manager = SQLiteManager::GetInstance();
  DB_LOG_T_DEBUG("] [REGULAR_CHECKPOINT] Starting regular checkpoint. WAL before: {}KB", wal_before / 1024);
  DB_LOG_T_DEBUG("] [CHECKPOINT_TRY] Attempting RESTART checkpoint...");
  auto result = manager->PerformCheckpoint("RESTART");
  if (result.success) {
    DB_LOG_T_DEBUG("] [CHECKPOINT_RESULT] RESTART checkpoint ACTUALLY succeeded");
  } else {
    DB_LOG_T_DEBUG("] [CHECKPOINT_RESULT] RESTART failed (busy={}, frames={}, checkpointed={}), trying PASSIVE...",
                   result.busy, result.log_frames, result.checkpointed_frames);
    // Overwrites the first result, so the return value below describes the last attempt made.
    result = manager->PerformCheckpoint("PASSIVE");
    if (result.success) {
      DB_LOG_T_DEBUG("] [CHECKPOINT_RESULT] PASSIVE checkpoint ACTUALLY succeeded");
    } else {
      DB_LOG_T_DEBUG("] [CHECKPOINT_RESULT] PASSIVE also failed (busy={}, frames={}, checkpointed={})", result.busy,
                     result.log_frames, result.checkpointed_frames);
    }
  }
  const std::string path = manager->GetCurrentPath();
  std::error_code ec;
  if (!path.empty() && std::filesystem::exists(path + "-wal", ec)) {
    const std::uintmax_t wal_after = WalSize(path + "-wal");
    DB_LOG_T_DEBUG("] [REGULAR_COMPLETE] Regular checkpoint complete. WAL size: before={}KB, after={}KB, reduced={}",
                   wal_before / 1024, wal_after / 1024, Reduced(wal_before, wal_after));
    if (result.success && wal_after >= wal_before) {
      ++g_regular_stable;
      // Reports occurrences 1, 101, 201 and so on.
      if (g_regular_stable % 100 == 1) {
        DB_LOG_T_DEBUG("] [CHECKPOINT_INFO] Regular checkpoint: WAL stable at {}KB (occurrences: {})",
                       wal_before / 1024, g_regular_stable);
      }
    }
  }
  return CopiedWholeLog(result);
}

}  // namespace Vantorix::Database
