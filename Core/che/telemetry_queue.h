#pragma once
// The engine's telemetry queue: the items of the collector's batches,
// oldest first, waiting for the engine's worker, with the worker's hold (for
// tests) and busy marks and the count of batches dropped when it was full.
//
// Everything here is guarded by mutex_; the two drop totals are atomics
// that any thread reads without it. One producer pushes at a time (the
// engine's producer lock) and one worker takes items; any thread may ask
// for the size or wait until the queue is drained. No method calls out
// while it holds the lock, except the engine clock's wait.
//
// The queue holds at most kMaxItems: when a batch would not fit, the oldest
// whole batches go first (a partial batch at the front, whose first items
// the worker already took, counts as one), so the sample counters stay
// whole-batch and the worker resumes on the newest data. The drops are
// counted always and logged at most once per minute.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>

#include "Core/che/engine_records.h"
#include "Core/shared-utils/clock.h"
#include "Core/shared-utils/thread_annotations.h"

namespace Vantorix::CHE {

class TelemetryQueue {
 public:
  static constexpr std::size_t kMaxItems = 200'000;

  explicit TelemetryQueue(const Clock& clock) : clock_(clock) {}

  // ---- the producer
  // Drops the oldest whole batches until `incoming` more items fit.
  void MakeRoom(std::size_t incoming) VX_EXCLUDES(mutex_);
  void Push(TelemetryData item) VX_EXCLUDES(mutex_);
  // Wakes the worker once a batch is in.
  void NotifyWorker() { cv_.notify_one(); }
  // Logs the drops not yet logged, at most once per minute.
  void ReportDroppedBatches() VX_EXCLUDES(mutex_);
  // Drops the oldest whole batches, counted, until at most `keep` items
  // are queued, when more than `above` are.
  void TrimAbove(std::size_t above, std::size_t keep) VX_EXCLUDES(mutex_);

  // ---- the worker
  // Waits up to `wait` (engine clock) for an item it may take or for
  // `running` to turn false; the running flag at the end.
  bool WaitForWork(const std::atomic<bool>& running, std::chrono::milliseconds wait) VX_EXCLUDES(mutex_);
  // The oldest item, marked as being handled; empty when the queue is empty
  // or held. An empty queue wakes the drained waiters.
  std::optional<TelemetryData> TakeNext() VX_EXCLUDES(mutex_);
  // The taken item has been handled.
  void FinishItem() VX_EXCLUDES(mutex_);
  // The worker ended: nothing is being handled.
  void WorkerStopped() VX_EXCLUDES(mutex_);
  // Wakes a waiting worker so it looks at its running flag again; taken
  // under the lock so a worker between its test and its wait cannot miss it.
  void WakeWorker() VX_EXCLUDES(mutex_);

  // ---- any thread
  std::size_t Size() VX_EXCLUDES(mutex_);
  bool Empty() VX_EXCLUDES(mutex_);
  void SetHeld(bool held) VX_EXCLUDES(mutex_);
  // Waits until the queue is empty and the worker holds no item, or the
  // limit passes (real time); true when drained.
  bool WaitUntilDrained(std::chrono::milliseconds limit) VX_EXCLUDES(mutex_);
  std::int64_t DroppedBatches() const { return dropped_batches_.load(); }
  std::int64_t DroppedItems() const { return dropped_items_.load(); }

 private:
  void TrimLocked(std::size_t keep) VX_REQUIRES(mutex_);

  const Clock& clock_;
  Mutex mutex_;
  std::condition_variable cv_;          // the worker waits here for items
  std::condition_variable drained_cv_;  // WaitUntilDrained waits here
  std::deque<TelemetryData> items_ VX_GUARDED_BY(mutex_);
  bool held_ VX_GUARDED_BY(mutex_) = false;
  bool busy_ VX_GUARDED_BY(mutex_) = false;  // an item taken out is being handled
  std::atomic<std::int64_t> dropped_batches_{0};
  std::atomic<std::int64_t> dropped_items_{0};
  std::int64_t unreported_batches_ VX_GUARDED_BY(mutex_) = 0;
  std::int64_t unreported_items_ VX_GUARDED_BY(mutex_) = 0;
  std::optional<Clock::SteadyTime> last_drop_report_ VX_GUARDED_BY(mutex_);
};

}  // namespace Vantorix::CHE
