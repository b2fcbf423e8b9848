#pragma once
// Records kept in the order they came, at most a fixed number: beyond it the
// oldest go. The engine's alert history and anomaly history are such logs.
//
// The records are guarded by mutex_; readers get copies. Any thread may call.

#include <cstddef>
#include <deque>
#include <utility>
#include <vector>

#include "Core/shared-utils/thread_annotations.h"

namespace Vantorix::CHE {

template <typename Record>
class BoundedLog {
 public:
  explicit BoundedLog(std::size_t most) : most_(most) {}

  // Appends the record, dropping the oldest beyond the most kept.
  void Add(Record record) VX_EXCLUDES(mutex_) {
    MutexLock lock(mutex_);
    records_.push_back(std::move(record));
    while (records_.size() > most_) records_.pop_front();
  }
  // A log longer than `above` loses its oldest `drop` records.
  void CutAbove(std::size_t above, std::size_t drop) VX_EXCLUDES(mutex_) {
    MutexLock lock(mutex_);
    if (records_.size() > above) records_.erase(records_.begin(), records_.begin() + static_cast<std::ptrdiff_t>(drop));
  }
  // Every record, oldest first.
  std::vector<Record> All() const VX_EXCLUDES(mutex_) {
    MutexLock lock(mutex_);
    return {records_.begin(), records_.end()};
  }
  // The newest `count` records, oldest first.
  std::vector<Record> Newest(std::size_t count) const VX_EXCLUDES(mutex_) {
    MutexLock lock(mutex_);
    const std::size_t n = records_.size();
    const std::size_t start = n > count ? n - count : 0;
    return {records_.begin() + static_cast<std::ptrdiff_t>(start), records_.end()};
  }

 private:
  const std::size_t most_;
  mutable Mutex mutex_;
  std::deque<Record> records_ VX_GUARDED_BY(mutex_);
};

}  // namespace Vantorix::CHE
