#pragma once
// Waiting between attempts in a worker that must stop promptly.

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stop_token>

namespace vantorix::hardware {

// Sleeps unless a stop is requested; false when it was (before or during).
inline bool SleepFor(const std::stop_token& stop, std::chrono::milliseconds duration) {
  if (stop.stop_requested()) return false;
  std::mutex mutex;
  std::condition_variable_any cv;
  std::unique_lock lock(mutex);
  cv.wait_for(lock, stop, duration, [] { return false; });
  return !stop.stop_requested();
}

}  // namespace vantorix::hardware
