// The shut-down sequence.

#include <exception>
#include <sstream>
#include <thread>

#include "Core/che/che_engine.h"
#include "Core/database/active_time_event_manager.h"
#include "Core/database/db_operations_handler.h"
#include "Core/database/db_write_queue.h"
#include "Core/service-engine/grpc_host.h"
#include "Core/service-engine/host_guards.h"
#include "Core/service-engine/http_host.h"
#include "Core/service-engine/service_lifecycle.h"
#include "Core/service-engine/test_seams.h"
#include "Core/service-engine/update/update_manager.h"
#include "Core/shared-utils/logger.h"
#include "Core/shared-utils/service_flags.h"

namespace Vantorix {
namespace {

// The subsystems' shut-down steps, in their order. Each step logs and
// swallows its own failures, so the next one always runs; an empty step
// stops nothing and fails never.

// Mute the updater's progress reports for good (no update is aborted): the
// servers that would carry them are about to stop.
void MuteUpdaterProgress() { UpdateManager::GetInstance().MuteForShutdown(); }
// Stop and release the HTTP server.
void StopHttpServer() { StopHttpServerStep(); }

// Stop and release the gRPC server (and its collector) once its start has
// finished, then the HTTP server. Each step is guarded on its own.
void StopServers() {
  StopGrpcServerStep();
  try {
    StopHttpServer();
  } catch (const std::exception& e) {
    VLOG_ERROR(SERVICE_MAIN, "Error stopping services: {}", e.what());
  } catch (...) {
    VLOG_ERROR(SERVICE_MAIN, "Error stopping services: {}", "unknown exception");
  }
}
// Stop the analysis engine, which saves its models while the database still
// takes writes.
void StopAnalysisEngine() {
  try {
    VLOG_INFO(SERVICE_MAIN, "Stopping CHE and saving neural models...");
    auto& engine = CHE::CHEEngine::GetInstance();
    const CHE::CHEEngine::LearningPhaseInfo info = engine.GetLearningPhaseInfo();
    std::ostringstream confidence;
    confidence << info.confidenceScore;
    VLOG_INFO(SERVICE_MAIN, "CHE processed {} anomalies, confidence: {}", info.totalAnomaliesDetected,
              confidence.str());
    engine.Stop();
    VLOG_INFO(SERVICE_MAIN, "CHE stopped and models saved successfully.");
  } catch (const std::exception& e) {
    VLOG_ERROR(SERVICE_MAIN, "Failed to stop CHE: {}", e.what());
  } catch (...) {
    VLOG_ERROR(SERVICE_MAIN, "Unknown error stopping CHE.");
  }
}
// End the active-time session ('NORMAL'); queued, so before the drain.
void EndActiveSession() {
  try {
    Database::ActiveTimeEventManager::GetInstance().EndCurrentSession();
  } catch (const std::exception& e) {
    VLOG_ERROR(SERVICE_MAIN, "Failed to end active session: {}", e.what());
  } catch (...) {
    VLOG_ERROR(SERVICE_MAIN, "Unknown error ending active session");
  }
}

constexpr std::int64_t kDrainTimeoutMs = 10000;

// Drain the database write queue, then shut the database down (it
// checkpoints the WAL and closes the connection).
void ShutDownDatabase() {
  try {
    if (!Database::DbWriteQueue::GetInstance()->WaitForDrain(kDrainTimeoutMs)) {
      VLOG_WARN(SERVICE_MAIN, "Database write queue did not drain within timeout; continuing shutdown");
    }
  } catch (const std::exception& e) {
    VLOG_ERROR(SERVICE_MAIN, "Failed while waiting for DB queue to drain: {}", e.what());
  } catch (...) {
    VLOG_ERROR(SERVICE_MAIN, "Unknown error while waiting for DB queue to drain");
  }
  try {
    const Database::DbResult result = Database::DbOperationsHandler::GetInstance()->Shutdown();
    if (result.success) {
      VLOG_INFO(SERVICE_MAIN, "Database shutdown complete.");
    } else {
      VLOG_WARN(SERVICE_MAIN, "Database shutdown returned error: {}", result.error_message);
    }
  } catch (const std::exception& e) {
    VLOG_ERROR(SERVICE_MAIN, "Exception during database shutdown: {}", e.what());
  } catch (...) {
    VLOG_ERROR(SERVICE_MAIN, "Unknown error during database shutdown");
  }
}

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
