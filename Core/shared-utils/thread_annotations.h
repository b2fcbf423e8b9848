#pragma once
// clang's thread-safety analysis over the locks of the engine's
// collaborators: a member marked VX_GUARDED_BY(mutex_) may be read or written
// only while mutex_ is held, a method marked VX_REQUIRES(mutex_) only by a
// caller that holds it, and -Wthread-safety (the clang build) reports any
// use that breaks this. GCC knows none of these attributes, so there the
// macros are empty and the comments beside them are the contract.
//
// The analysis sees only locks it can tell apart: `Mutex` is a std::mutex
// marked as such, `MutexLock` its scoped holder. A condition-variable wait
// takes the holder's `Native()` lock; the predicate it runs is analysed as
// a function of its own, so it begins with `AssertHeld()`. The macros carry
// a VX_ prefix: gRPC brings Abseil's unprefixed ones into the same units.

#include <mutex>

#if defined(__clang__)
#define VX_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define VX_THREAD_ANNOTATION(x)
#endif

#define VX_CAPABILITY(x) VX_THREAD_ANNOTATION(capability(x))
#define VX_SCOPED_CAPABILITY VX_THREAD_ANNOTATION(scoped_lockable)
#define VX_GUARDED_BY(x) VX_THREAD_ANNOTATION(guarded_by(x))
#define VX_PT_GUARDED_BY(x) VX_THREAD_ANNOTATION(pt_guarded_by(x))
#define VX_REQUIRES(...) VX_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define VX_EXCLUDES(...) VX_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
#define VX_ACQUIRE(...) VX_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define VX_RELEASE(...) VX_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define VX_ASSERT_CAPABILITY(x) VX_THREAD_ANNOTATION(assert_capability(x))
#define VX_NO_THREAD_SAFETY_ANALYSIS VX_THREAD_ANNOTATION(no_thread_safety_analysis)

namespace Vantorix {

class VX_CAPABILITY("mutex") Mutex {
 public:
  void Lock() VX_ACQUIRE() { mutex_.lock(); }
  void Unlock() VX_RELEASE() { mutex_.unlock(); }
  // Tells the analysis the caller holds the lock (a wait's predicate).
  void AssertHeld() const VX_ASSERT_CAPABILITY(this) {}
  std::mutex& Native() { return mutex_; }

 private:
  std::mutex mutex_;
};

// Holds the mutex for its scope; Native() is the lock a condition variable
// waits with (the wait gives the mutex up and takes it back before it ends).
class VX_SCOPED_CAPABILITY MutexLock {
 public:
  explicit MutexLock(Mutex& mutex) VX_ACQUIRE(mutex) : lock_(mutex.Native()) {}
  ~MutexLock() VX_RELEASE() {}
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;
  std::unique_lock<std::mutex>& Native() { return lock_; }

 private:
  std::unique_lock<std::mutex> lock_;
};

}  // namespace Vantorix
