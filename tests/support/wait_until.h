#pragma once
// Waiting on a condition: tests never sleep for a fixed time and hope.

#include <chrono>
#include <thread>

namespace vantorix::testing {

// Polls the condition every step until it holds or the limit has passed;
// whether it held (checked once more at the limit). Limits are generous, as a
// loaded machine needs: a passing test returns as soon as the condition holds.
template <typename Condition>
bool WaitUntil(Condition&& condition, std::chrono::milliseconds limit,
               std::chrono::milliseconds step = std::chrono::milliseconds(10)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (condition()) return true;
    std::this_thread::sleep_for(step);
  }
  return static_cast<bool>(condition());
}

}  // namespace vantorix::testing
