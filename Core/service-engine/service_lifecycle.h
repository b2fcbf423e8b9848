#pragma once
// The start-up and shut-down sequences of the service and the main loop
// between them. Both run on the service worker thread: StartServices first,
// returning only after the stop flag was seen, then StopServices.

#include <chrono>
#include <cstdint>
#include <functional>

#include "Core/shared-utils/clock.h"

namespace Vantorix {

// Runs the start-up sequence, then the main loop until the stop flag is set.
// A second call while the start guard is set only logs a warning.
void StartServices();
// Runs the shut-down sequence once per process; later calls only log.
void StopServices();

// The main loop: tests the stop flag before every one-second sleep and calls
// heartbeat whenever 60 s or more have passed since the last one. The hooks
// let tests drive it with a simulated clock.
struct MainLoopHooks {
  // The heartbeat schedule reads its steady time; it must outlive the loop.
  const Clock* clock = &SystemClock();
  std::function<void(Clock::SteadyTime)> sleep_until;
  std::function<void()> heartbeat;
};
void RunMainLoop(const MainLoopHooks& hooks);

}  // namespace Vantorix
