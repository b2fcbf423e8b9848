// The shut-down sequence.

#include <charconv>
#include <cstdlib>
#include <string_view>
#include <thread>

#include "Core/service-engine/host_guards.h"
#include "Core/service-engine/service_lifecycle.h"
#include "Core/shared-utils/logger.h"
#include "Core/shared-utils/service_flags.h"
#include "Platform/paths.h"

namespace Vantorix {
namespace {

constexpr long kMaxTestShutdownDelayMs = 30000;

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

std::chrono::milliseconds TestShutdownDelay() {
  if (vantorix::platform::PlatformRoot().empty()) return std::chrono::milliseconds(0);
  const char* text = std::getenv("VANTORIX_TEST_SHUTDOWN_DELAY_MS");
  if (text == nullptr) return std::chrono::milliseconds(0);
  long value = 0;
  std::string_view view(text);
  auto [ptr, ec] = std::from_chars(view.data(), view.data() + view.size(), value);
  if (ec != std::errc() || ptr != view.data() + view.size() || value <= 0) return std::chrono::milliseconds(0);
  return std::chrono::milliseconds(std::min(value, kMaxTestShutdownDelayMs));
}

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
