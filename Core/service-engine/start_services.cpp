// The start-up sequence and the main loop.

#include <exception>
#include <filesystem>
#include <system_error>
#include <thread>

#include "Core/service-engine/crash_protection.h"
#include "Core/service-engine/host_guards.h"
#include "Core/service-engine/service_lifecycle.h"
#include "Core/service-engine/test_seams.h"
#include "Core/shared-utils/config_manager.h"
#include "Core/shared-utils/logger.h"
#include "Core/shared-utils/program_data.h"
#include "Core/shared-utils/service_flags.h"

namespace Vantorix {
namespace {

constexpr auto kHeartbeatInterval = std::chrono::seconds(60);

// Step 1: the configuration file, read and rewritten in canonical form.
ServiceConfig LoadConfiguration() {
  ConfigManager& config = ConfigManager::GetInstance();
  try {
    const auto folder = GetProgramDataPath("Vantorix\\config");
    std::error_code ec;
    std::filesystem::create_directories(folder, ec);
    config.Initialize(folder);
  } catch (...) {
    config.Initialize({});
  }
  (void)config.WriteCanonicalConfig({});
  return *config.GetConfig();
}

// Step 2: the logger's settings from the configuration.
void ApplyLoggingSettings(const ServiceConfig& settings) {
  Logger& logger = Logger::GetInstance();
  logger.SetFileLoggingEnabled(settings.ENABLE_LOGGING_V2 && settings.LOG_TO_FILES);
  if (settings.ENABLE_LOGGING_V2) logger.SetRotationLimits(settings.MAX_LOG_SIZE_MB, settings.MAX_ARCHIVES);
  logger.SetConsoleEnabled(settings.DEV_VERBOSE_CONSOLE);
  logger.SetApplicationName("VantorixService");
  logger.SetGlobalLevel(settings.LOG_LEVEL);
  logger.ResetCategoryLevels();
  for (const auto& [category, level] : settings.category_levels) logger.SetCategoryLevel(category, level);
  // The crash log follows the logger's file logging.
  RefreshCrashLogTargets();
}

// The subsystems' start-up steps, in their order. Each step logs and
// swallows its own failures; a step without a subsystem behind it yet does
// nothing.

// Database: open the store, create its tables, the machine identity and the
// active-time session.
void StartDatabase() {}
// gRPC server with the telemetry collector, started on a thread of its own.
void StartGrpcServer() {}
// Sensor-program coupling watchdog (detached).
void StartWatchdog() {}
// HTTP server: user-interface folder, port search, port write-back, bridge wiring.
void StartHttpServer() {}
// The six periodic workers.
void StartPeriodicWorkers() {}
// Analysis engine, last.
void StartAnalysisEngine() {}
// After the main loop: join the periodic workers.
void JoinPeriodicWorkers() {}

// The active-time session's identifier; 0 while no session exists.
long long UpdateSessionHeartbeat() { return 0; }

void Heartbeat() {
  try {
    const long long session = UpdateSessionHeartbeat();
    VLOG_INFO(SERVICE_MAIN, "[SESSION] Heartbeat updated for session {}", session);
  } catch (const std::exception& e) {
    VLOG_ERROR(SERVICE_MAIN, "[SESSION] Failed to update heartbeat: {}", e.what());
  }
}

}  // namespace

void RunMainLoop(const MainLoopHooks& hooks) {
  auto last = hooks.now();
  while (!StopFlag().load()) {
    hooks.sleep_until(hooks.now() + std::chrono::seconds(1));
    const auto now = hooks.now();
    if (now - last >= kHeartbeatInterval) {
      hooks.heartbeat();
      last = now;
    }
  }
}

void StartServices() {
  if (StartGuard().exchange(true)) {
    VLOG_WARN(SERVICE_MAIN, "StartServices already running; ignoring duplicate call");
    return;
  }
  const ServiceConfig settings = LoadConfiguration();
  ApplyLoggingSettings(settings);
  RaiseTestFault();

  StartDatabase();
  StartGrpcServer();
  StartWatchdog();
  StartHttpServer();
  VLOG_INFO(SERVICE_MAIN, "Service is running. Press Ctrl+C to stop.");
  StartPeriodicWorkers();
  StartAnalysisEngine();

  RunMainLoop(MainLoopHooks{
      [] { return std::chrono::steady_clock::now(); },
      [](std::chrono::steady_clock::time_point until) { std::this_thread::sleep_until(until); },
      Heartbeat,
  });

  JoinPeriodicWorkers();
}

}  // namespace Vantorix
