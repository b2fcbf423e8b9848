// CallLatch: holds the calls that pass through it while it is armed, as a
// hung device or a network mount that went away holds a system call, until
// the test releases it. Any thread may pass, arm or release.
#pragma once

#include <condition_variable>
#include <mutex>

namespace vantorix::testing {

class CallLatch {
 public:
  explicit CallLatch(bool armed) : armed_(armed) {}
  // Released first: a caller still held would otherwise outlive the latch.
  ~CallLatch() { Release(); }
  CallLatch(const CallLatch&) = delete;
  CallLatch& operator=(const CallLatch&) = delete;

  // Returns at once while disarmed; armed, waits for the release.
  void Pass() {
    std::unique_lock lock(mutex_);
    if (!armed_) return;
    ++held_;
    released_.wait(lock, [this] { return !armed_; });
  }
  void Arm() {
    std::lock_guard lock(mutex_);
    armed_ = true;
  }
  void Release() {
    {
      std::lock_guard lock(mutex_);
      armed_ = false;
    }
    released_.notify_all();
  }
  // The calls held so far, released or not.
  int Held() {
    std::lock_guard lock(mutex_);
    return held_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable released_;
  bool armed_;
  int held_ = 0;
};

}  // namespace vantorix::testing
