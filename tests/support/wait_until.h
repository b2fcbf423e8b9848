#pragma once
// Waits for a condition instead of for a time: polls it until it holds or the
// limit passes, and answers it once more at the end.

#include <chrono>
#include <functional>
#include <thread>

namespace vantorix::testing {

inline bool WaitUntil(const std::function<bool()>& condition, std::chrono::milliseconds within,
                      std::chrono::milliseconds poll = std::chrono::milliseconds(10)) {
  const auto deadline = std::chrono::steady_clock::now() + within;
  while (std::chrono::steady_clock::now() < deadline) {
    if (condition()) return true;
    std::this_thread::sleep_for(poll);
  }
  return condition();
}

}  // namespace vantorix::testing
