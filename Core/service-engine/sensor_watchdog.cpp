/*
 * Polls a readiness query until it answers yes, a stop begins or the grace period runs out; only
 * the last case logs an error and requests a stop.
 */
#include "Core/service-engine/sensor_watchdog.h"

#include "Core/shared-utils/logger.h"
#include "Core/shared-utils/service_flags.h"

namespace Vantorix {
namespace {

constexpr auto kPollInterval = std::chrono::milliseconds(200);

}  // namespace

void RunLhmCouplingWatchdog(const WatchdogHooks& hooks) {
  const auto t0 = hooks.clock->SteadyNow();
  while (!StopFlag().load()) {
    if (hooks.clock->SteadyNow() - t0 >= hooks.grace_period) break;
    try {
      if (hooks.sensor_program_ready()) return;
    } catch (...) {
      // A failed query counts as not ready.
    }
    hooks.sleep(kPollInterval);
  }
  // Both loop exits meet here, so a stop already under way is not logged as a missing sensor
  // program.
  if (StopFlag().load()) return;
  VLOG_ERROR(SERVICE_MAIN, "[LHM] Not available after startup grace period; stopping to enforce coupling.");
  try {
    hooks.request_stop();
  } catch (...) {
  }
}

}  // namespace Vantorix
