/*
 * Passes telemetry from a producer to a worker through one deque, with all its state under a
 * single mutex. The producer calls MakeRoom before pushing a batch, as Push checks no limit, and
 * NotifyWorker afterwards, as Push wakes nobody. The worker cycles through WaitForWork, TakeNext
 * and FinishItem, and calls WorkerStopped when it ends. Trimming feeds two sets of drop counts:
 * running totals, and unreported ones that ReportDroppedBatches empties into the log.
 */
#include "Core/che/telemetry_queue.h"

#include <utility>

#include "Core/shared-utils/logger.h"

namespace Vantorix::CHE {
namespace {

constexpr auto kDropReportInterval = std::chrono::seconds(60);

}  // namespace

void TelemetryQueue::MakeRoom(std::size_t incoming) {
  MutexLock lock(mutex_);
  // The test keeps the unsigned subtraction from wrapping: 150,000 incoming items leave room for
  // 50,000 old ones, while 200,000 or more clear the queue.
  TrimLocked(incoming >= kMaxItems ? 0 : kMaxItems - incoming);
}

void TelemetryQueue::Push(TelemetryData item) {
  MutexLock lock(mutex_);
  items_.push_back(std::move(item));
}

void TelemetryQueue::TrimAbove(std::size_t above, std::size_t keep) {
  MutexLock lock(mutex_);
  if (items_.size() > above) TrimLocked(keep);
}

void TelemetryQueue::TrimLocked(std::size_t keep) {
  while (!items_.empty() && items_.size() > keep) {
    const std::int32_t oldest = items_.front().batch_number;
    std::int64_t items = 0;
    // Whole batches go, so fewer than keep items may remain: with two items of batch 7, three of
    // batch 8 and a keep of 4, both 7s go and three stay.
    while (!items_.empty() && items_.front().batch_number == oldest) {
      items_.pop_front();
      ++items;
    }
    ++unreported_batches_;
    unreported_items_ += items;
    dropped_batches_.fetch_add(1);
    dropped_items_.fetch_add(items);
  }
}

void TelemetryQueue::ReportDroppedBatches() {
  std::int64_t batches = 0;
  std::int64_t items = 0;
  {
    MutexLock lock(mutex_);
    if (unreported_batches_ == 0) return;
    const Clock::SteadyTime now = clock_.SteadyNow();
    // The first report has no earlier time and goes out at once; one held back here leaves its
    // counts to add up for the next.
    if (last_drop_report_ && now - *last_drop_report_ < kDropReportInterval) return;
    last_drop_report_ = now;
    batches = std::exchange(unreported_batches_, 0);
    items = std::exchange(unreported_items_, 0);
  }
  VLOG_WARN(CHE_ENGINE,
            "[CHE] WARNING: Telemetry queue full ({} items): dropped {} oldest batches ({} items) since the last "
            "report; {} batches dropped in all",
            kMaxItems, batches, items, dropped_batches_.load());
}

bool TelemetryQueue::WaitForWork(const std::atomic<bool>& running, std::chrono::milliseconds wait) {
  MutexLock lock(mutex_);
  clock_.WaitUntil(cv_, lock.Native(), clock_.SteadyNow() + wait, [this, &running] {
    mutex_.AssertHeld();
    return (!items_.empty() && !held_) || !running.load();
  });
  return running.load();
}

std::optional<TelemetryData> TelemetryQueue::TakeNext() {
  MutexLock lock(mutex_);
  if (items_.empty() || held_) {
    // FinishItem wakes nobody, so waiters learn of the drained queue when the worker comes back
    // for another item and finds none.
    if (items_.empty()) drained_cv_.notify_all();
    return std::nullopt;
  }
  TelemetryData item = std::move(items_.front());
  items_.pop_front();
  busy_ = true;
  return item;
}

void TelemetryQueue::FinishItem() {
  MutexLock lock(mutex_);
  busy_ = false;
}

void TelemetryQueue::WorkerStopped() {
  {
    MutexLock lock(mutex_);
    busy_ = false;
  }
  drained_cv_.notify_all();
}

void TelemetryQueue::WakeWorker() {
  { MutexLock lock(mutex_); }
  cv_.notify_all();
}

std::size_t TelemetryQueue::Size() {
  MutexLock lock(mutex_);
  return items_.size();
}

bool TelemetryQueue::Empty() {
  MutexLock lock(mutex_);
  return items_.empty();
}

void TelemetryQueue::SetHeld(bool held) {
  {
    MutexLock lock(mutex_);
    held_ = held;
  }
  cv_.notify_all();
}

bool TelemetryQueue::WaitUntilDrained(std::chrono::milliseconds limit) {
  MutexLock lock(mutex_);
  return drained_cv_.wait_for(lock.Native(), limit, [this] {
    mutex_.AssertHeld();
    return items_.empty() && !busy_;
  });
}

}  // namespace Vantorix::CHE
