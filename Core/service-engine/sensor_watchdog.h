#pragma once
// The sensor-program coupling watchdog: the service runs only together with
// its hardware-sensor program. For 25 s (the grace period) after start it asks every 200 ms
// whether the program is available (it answered at least once; a machine
// without any sensor still counts); the first yes ends the watchdog silently,
// as does a stop under way. When the time passes without a yes, it logs the
// reason and requests one orderly stop of the service.

#include <chrono>
#include <functional>

#include "Core/shared-utils/clock.h"

namespace Vantorix {

inline constexpr std::chrono::seconds kSensorGracePeriod{25};

struct WatchdogHooks {
  // The grace period reads its steady time; it must outlive the watchdog.
  const Clock* clock = &SystemClock();
  std::function<void(std::chrono::steady_clock::duration)> sleep;
  std::chrono::steady_clock::duration grace_period = kSensorGracePeriod;
  // True when the sensor program is available; may throw (counts as no).
  std::function<bool()> sensor_program_ready;
  // Asks for the service's stop; may throw (ignored).
  std::function<void()> request_stop;
};

void RunLhmCouplingWatchdog(const WatchdogHooks& hooks);

}  // namespace Vantorix
