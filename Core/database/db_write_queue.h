#pragma once
// The single database writer: one worker thread runs queued write tasks one
// at a time in arrival order, and while idle keeps the write-ahead log small
// with checkpoints.
//
// Contract:
// - EnqueueWrite returns at once; the task runs later on the worker thread
//   with no lock of the queue held. A task is either run or refused with a
//   log line ("Cannot enqueue - queue not running!"), never silently dropped.
// - Stop runs every task still queued before the worker ends.
// - WaitForDrain is true only when no task is pending or running (or the
//   queue is stopped).
// - A task must not call Stop or WaitForDrain: both refuse on the worker thread.
// - Pause holds the worker before its next task (tasks keep queuing, none is
//   lost) until the matching Resume; the task running at the call, when
//   there is one, runs to its end. Pauses nest.
//
// Idle passes cost nothing while nothing is committed: the log can only grow
// by a commit of the connection (SQLiteManager::CommitCount), so once a
// checkpoint has copied the whole log the worker neither measures it nor
// checkpoints again until the count moves, and waits up to a second between
// looks (a task wakes it at once). With commits pending it waits for the next
// moment its decision can change (the regular checkpoint interval), never
// less than the 100 ms idle wait.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

namespace Vantorix::Database {

class DbWriteQueue {
 public:
  using Task = std::function<void()>;

  static DbWriteQueue* GetInstance();

  ~DbWriteQueue();
  DbWriteQueue(const DbWriteQueue&) = delete;
  DbWriteQueue& operator=(const DbWriteQueue&) = delete;

  void Start();
  void Stop();
  void EnqueueWrite(Task task);
  bool WaitForDrain(std::int64_t timeout_ms);
  void Pause();
  void Resume();

  bool IsRunning() const { return running_; }
  // True on the worker thread (inside a task or a checkpoint).
  bool IsWorkerThread() const;

  std::uint64_t ProcessedCount() const { return processed_; }
  std::uint64_t FailedCount() const { return failed_; }
  // Tasks waiting in the FIFO now, and the most that ever waited at once.
  std::size_t QueuedCount();
  std::size_t PeakQueuedCount();

  // The worker runs tasks from its start, but holds its WAL checkpoints back
  // this long after Start (3 s), away from the start-up load. Tests and
  // benchmarks shorten it.
  void SetStartDelay(std::chrono::milliseconds delay);

 private:
  DbWriteQueue();
  void ProcessQueue();
  void RunTask(Task& task, bool pause_after);

  struct WalDecision {
    std::uintmax_t wal_bytes = 0;
    bool should_checkpoint = false;
    bool force_emergency = false;
  };
  WalDecision CheckWal(std::chrono::steady_clock::time_point pass_time);
  // These three answer whether the checkpoint copied the whole log.
  bool CheckpointSection(const WalDecision& decision, std::chrono::steady_clock::time_point pass_time);
  bool EmergencySequence(std::uintmax_t wal_bytes);
  bool RegularSequence(std::uintmax_t wal_bytes);

  std::mutex lifecycle_mutex_;  // serialises Start and Stop
  std::mutex mutex_;            // guards tasks_, in_flight_, accepting_, peak_queued_, paused_
  std::deque<Task> tasks_;
  std::condition_variable work_cv_;
  std::condition_variable drained_cv_;
  std::atomic<bool> running_{false};
  std::atomic<bool> stop_requested_{false};
  bool accepting_ = false;  // false once the worker has drained at stop
  std::thread worker_;
  std::atomic<std::thread::id> worker_id_{};
  std::uint64_t in_flight_ = 0;
  std::size_t peak_queued_ = 0;
  int paused_ = 0;
  std::atomic<std::uint64_t> processed_{0};
  std::atomic<std::uint64_t> failed_{0};
  std::atomic<std::int64_t> start_delay_ms_{3000};

  // Worker-only state across passes.
  std::chrono::steady_clock::time_point last_checkpoint_{};
  std::chrono::steady_clock::time_point last_emergency_{};
  // The commit count read before the last checkpoint that copied the whole
  // log; equal to the current count: nothing to checkpoint.
  std::uint64_t settled_commits_ = 0;
  bool settled_ = false;
};

}  // namespace Vantorix::Database
