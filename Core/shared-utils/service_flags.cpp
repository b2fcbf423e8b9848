/*
 * Keeps both flags as function-local statics, ready even when another file's static initialiser
 * asks first, and polls them between one-second sleeps.
 */
#include "Core/shared-utils/service_flags.h"

#include <chrono>
#include <thread>

namespace Vantorix {

std::atomic<bool>& StopFlag() noexcept {
  static std::atomic<bool> flag{false};
  return flag;
}

std::atomic<bool>& RunningFlag() noexcept {
  static std::atomic<bool> flag{true};
  return flag;
}

bool ShouldStop() noexcept { return StopFlag().load() || !RunningFlag().load(); }

void InterruptibleSleep(int seconds) {
  // A stop raised during a step is noticed only after it.
  for (int i = 0; i < seconds; ++i) {
    if (ShouldStop()) return;
    std::this_thread::sleep_until(std::chrono::steady_clock::now() + std::chrono::seconds(1));
  }
}

}  // namespace Vantorix
