// The shut-down sequence.

#include <thread>

#include "Core/service-engine/host_guards.h"
#include "Core/service-engine/service_lifecycle.h"
#include "Core/service-engine/test_seams.h"
#include "Core/shared-utils/logger.h"
#include "Core/shared-utils/service_flags.h"

namespace Vantorix {
namespace {

// The subsystems' shut-down steps, in their order. Each step logs and
// swallows its own failures, so the next one always runs; a step without a
// subsystem behind it yet does nothing.

// Mute the updater's progress reports (no update is aborted).
void MuteUpdaterProgress() {}
// Stop and release the gRPC server (and its collector), then the HTTP server,
// then join the gRPC start thread.
void StopServers() {}
// Stop the analysis engine, which saves its models.
void StopAnalysisEngine() {}
// End the active-time session.
void EndActiveSession() {}
// Drain the database write queue (10000 ms) and shut the database down.
void ShutDownDatabase() {}

}  // namespace

void StopServices() {
  if (StopGuard().exchange(true)) {
    VLOG_DEBUG(SERVICE_MAIN, "StopServices already executed; skipping duplicate call");
    return;
  }
  VLOG_INFO(SERVICE_MAIN, "StopServices requested; beginning shutdown sequence...");
  try {
    MuteUpdaterProgress();
  } catch (...) {
  }
  RunningFlag().exchange(false);
  StopFlag().exchange(true);
  StartGuard().exchange(false);

  StopServers();
  if (const auto delay = TestShutdownDelay(); delay.count() > 0) {
    VLOG_INFO(SERVICE_MAIN, "Test shutdown delay of {} ms", delay.count());
    std::this_thread::sleep_for(delay);
  }
  StopAnalysisEngine();
  EndActiveSession();
  ShutDownDatabase();

  VLOG_INFO(SERVICE_MAIN, "StopServices completed.");
}

}  // namespace Vantorix
