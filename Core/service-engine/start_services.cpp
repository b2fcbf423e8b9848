// The start-up sequence and the main loop.

#include <cstring>
#include <exception>
#include <filesystem>
#include <system_error>
#include <thread>

#include "Core/che/che_engine.h"
#include "Core/database/active_time_event_manager.h"
#include "Core/database/db_operations_handler.h"
#include "Core/database/db_schema.h"
#include "Core/database/machine_identity_manager.h"
#include "Core/service-engine/crash_protection.h"
#include "Core/service-engine/grpc_host.h"
#include "Core/service-engine/host_guards.h"
#include "Core/service-engine/http_host.h"
#include "Core/service-engine/periodic_workers.h"
#include "Core/service-engine/sensor_watchdog.h"
#include "Core/service-engine/service_lifecycle.h"
#include "Core/service-engine/service_manager.h"
#include "Core/service-engine/software_monitor_worker.h"
#include "Core/service-engine/test_seams.h"
#include "Core/service-engine/worker_threads.h"
#include "Core/service-engine/worker_wake.h"
#include "Core/shared-utils/config_manager.h"
#include "Core/shared-utils/logger.h"
#include "Core/shared-utils/product_names.h"
#include "Core/shared-utils/program_data.h"
#include "Core/shared-utils/service_flags.h"
#include "Core/system-monitoring/system_monitor_thread_safe.h"
#include "Platform/current_process.h"
#include "Platform/thread_name.h"

namespace Vantorix {
namespace {

constexpr auto kHeartbeatInterval = std::chrono::seconds(60);

// Step 1: the configuration file, read and rewritten in canonical form.
ServiceConfig LoadConfiguration() {
  ConfigManager& config = ConfigManager::GetInstance();
  try {
    const auto folder = DataFolder() / "config";
    std::error_code ec;
    std::filesystem::create_directories(folder, ec);
    config.Initialize(folder);
  } catch (const std::exception& e) {
    // Never another folder (the executable's would be written as root): the
    // built-in defaults apply for this run.
    VLOG_ERROR(SERVICE_MAIN, "Configuration not loaded, the defaults apply: {}", e.what());
  } catch (...) {
    VLOG_ERROR(SERVICE_MAIN, "Configuration not loaded, the defaults apply: unknown error");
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
  logger.SetApplicationName(kServiceName);
  logger.SetGlobalLevel(settings.LOG_LEVEL);
  logger.ResetCategoryLevels();
  for (const auto& [category, level] : settings.category_levels) logger.SetCategoryLevel(category, level);
  // The crash log follows the logger's file logging.
  RefreshCrashLogTargets();
}

// The open-descriptor limit: the soft limit up to the hard one. The common
// soft limit of 1024 is soon spent by a service that holds the database, its
// logs, sockets for every API client and reads thousands of /proc files.
void RaiseOpenDescriptorLimit() {
  const auto raise = vantorix::platform::RaiseDescriptorLimit();
  if (raise.error != 0) {
    VLOG_WARN(SERVICE_MAIN, "[LIMITS] Could not raise the open-descriptor limit (soft {}, hard {}): {}",
              raise.before.soft, raise.before.hard, std::strerror(raise.error));
  } else if (raise.after.soft != raise.before.soft) {
    VLOG_INFO(SERVICE_MAIN, "[LIMITS] Open-descriptor limit raised from {} to {}", raise.before.soft, raise.after.soft);
  } else {
    VLOG_INFO(SERVICE_MAIN, "[LIMITS] Open-descriptor limit is {}", raise.after.soft);
  }
}

// The subsystems' start-up steps, in their order. Each step logs and
// swallows its own failures, so the next one always runs; an empty step
// starts nothing and fails never.

// Database: open the store, create its tables, the machine identity and the
// active-time session. A failure leaves the service running without it.
void StartDatabase() {
  try {
    VLOG_INFO(SERVICE_MAIN, "Initializing SQLite database...");
    const Database::DbResult result = Database::DbOperationsHandler::GetInstance()->Initialize("");
    if (!result.success) {
      VLOG_ERROR(SERVICE_MAIN, "WARNING: Failed to initialize database: {}. Running in memory-only mode.",
                 result.error_message);
      return;
    }
    VLOG_INFO(SERVICE_MAIN, "Database initialized successfully.");
    if (!Database::DatabaseSchema::CreateAllTables()) {
      VLOG_ERROR(SERVICE_MAIN, "WARNING: Failed to create database tables.");
      return;
    }
    VLOG_INFO(SERVICE_MAIN, "Database tables created successfully.");
    Database::MachineIdentityManager::InitializeMachineIdentity();
    try {
      Database::ActiveTimeEventManager::GetInstance().StartNewSession();
      VLOG_INFO(SERVICE_MAIN, "Started machine session tracking");
    } catch (const std::exception& e) {
      VLOG_ERROR(SERVICE_MAIN, "WARNING: Could not start session tracking: {}", e.what());
    }
  } catch (const std::exception& e) {
    VLOG_ERROR(SERVICE_MAIN, "Database initialization error: {}", e.what());
  } catch (...) {
    VLOG_ERROR(SERVICE_MAIN, "Unknown database initialization error.");
  }
}
// gRPC server with the telemetry collector, started on a thread of its own.
void StartGrpcServer() { StartGrpcServerStep(); }

// Sensor-program coupling watchdog (detached). A watchdog that cannot be
// started is left out silently.
void StartWatchdog() {
  try {
    std::thread([] {
      vantorix::platform::SetCurrentThreadName("vx-sensor-wdog");
      WatchdogHooks hooks;
      hooks.sleep = [](std::chrono::steady_clock::duration d) { WorkerSleep(d); };
      hooks.sensor_program_ready = SensorProgramAvailable;
      hooks.request_stop = [] { ServiceManager::RequestServiceStop(); };
      if (const auto grace = TestSensorGracePeriod(); grace.count() > 0) hooks.grace_period = grace;
      RunLhmCouplingWatchdog(hooks);
    }).detach();
  } catch (...) {
  }
}
// HTTP server: user-interface folder, port search, port write-back, bridge wiring.
void StartHttpServer() {
  try {
    StartHttpServerStep();
  } catch (const std::exception& e) {
    VLOG_ERROR(SERVICE_MAIN, "Failed to start the HTTP server: {}", e.what());
  } catch (...) {
    VLOG_ERROR(SERVICE_MAIN, "Failed to start the HTTP server: unknown error");
  }
}
// The periodic workers, in their order. A worker whose thread cannot be
// created stops the service in order: the ones already running are joined
// after the main loop, which then ends at once.
void StartPeriodicWorkers(WorkerThreads& workers, SystemMonitoring::SystemMonitorThreadSafe& software_db) {
  const WorkerHooks hooks = DefaultWorkerHooks();
  const struct {
    const char* name;
    void (*body)(const WorkerHooks&);
  } kWorkers[] = {{"SMART", SmartThread},
                  {"BASELINE", BaselineThread},
                  {"DB_CLEANUP", DbCleanupThread},
                  {"AGGREGATION", AggregationThread},
                  {"ALERT", AlertThread}};
  for (const auto& worker : kWorkers) {
    if (!workers.Start(worker.name, [hooks, body = worker.body] { body(hooks); })) {
      ServiceManager::RequestServiceStop();
      return;
    }
  }
  if (!workers.Start("SOFTWARE_MONITOR", [hooks, &software_db] { SoftwareMonitorThread(software_db, hooks); })) {
    ServiceManager::RequestServiceStop();
  }
}
// Analysis engine, last. Its results are not looked at: a failure is in its
// own log, and the service runs on without analysis.
void StartAnalysisEngine() {
  try {
    VLOG_INFO(SERVICE_MAIN, "[CHE] Initializing Vivevizu Vara Radeze...");
    auto& engine = CHE::CHEEngine::GetInstance();
    engine.Initialize(nullptr, Database::DbOperationsHandler::GetInstance());
    engine.Start();
    VLOG_INFO(SERVICE_MAIN, "[CHE] CHE Engine started successfully");
    VLOG_INFO(SERVICE_MAIN, "[CHE] Learning phase: {}", engine.GetLearningPhaseInfo().phase);
  } catch (const std::exception& e) {
    VLOG_ERROR(SERVICE_MAIN, "[CHE] ERROR: Failed to start CHE: {}", e.what());
  } catch (...) {
    VLOG_ERROR(SERVICE_MAIN, "[CHE] ERROR: Unknown error starting CHE");
  }
}
// After the main loop: wake the periodic workers from their sleeps and join them.
void JoinPeriodicWorkers(WorkerThreads& workers) {
  WakeWorkers();
  workers.JoinAll();
}

// The heartbeat of the active-time session; returns the session's identifier
// (0 while no session exists).
long long UpdateSessionHeartbeat() {
  auto& sessions = Database::ActiveTimeEventManager::GetInstance();
  sessions.UpdateSessionHeartbeat();
  return sessions.GetCurrentSessionId();
}

void Heartbeat() {
  try {
    const long long session = UpdateSessionHeartbeat();
    VLOG_INFO(SERVICE_MAIN, "[SESSION] Heartbeat updated for session {}", session);
  } catch (const std::exception& e) {
    VLOG_ERROR(SERVICE_MAIN, "[SESSION] Failed to update heartbeat: {}", e.what());
  } catch (...) {
    VLOG_ERROR(SERVICE_MAIN, "[SESSION] Failed to update heartbeat: unknown exception");
  }
}

}  // namespace

void RunMainLoop(const MainLoopHooks& hooks) {
  auto last = hooks.clock->SteadyNow();
  while (!StopFlag().load()) {
    hooks.sleep_until(hooks.clock->SteadyNow() + std::chrono::seconds(1));
    const auto now = hooks.clock->SteadyNow();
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
  RaiseOpenDescriptorLimit();
  RaiseTestFault();

  StartDatabase();
  StartGrpcServer();
  StartWatchdog();
  StartHttpServer();
  VLOG_INFO(SERVICE_MAIN, "Service is running. Press Ctrl+C to stop.");
  // Lent to the software-monitor worker; outlives it (joined below).
  SystemMonitoring::SystemMonitorThreadSafe software_db(Database::DbOperationsHandler::GetInstance());
  WorkerThreads workers;
  StartPeriodicWorkers(workers, software_db);
  try {
    StartAnalysisEngine();
    MainLoopHooks loop;
    loop.sleep_until = [](Clock::SteadyTime until) { std::this_thread::sleep_until(until); };
    loop.heartbeat = Heartbeat;
    RunMainLoop(loop);
  } catch (...) {
    // The workers only end on a stop: request one before joining them.
    ServiceManager::RequestServiceStop();
    JoinPeriodicWorkers(workers);
    throw;
  }
  JoinPeriodicWorkers(workers);
}

}  // namespace Vantorix
