#include "Core/service-engine/grpc_host.h"

#include <exception>
#include <memory>
#include <thread>

#include "Bridge/browser/grpc-server/grpc_log.h"
#include "Bridge/browser/grpc-server/grpc_server_wrapper.h"
#include "Core/service-engine/grpc_listen_retry.h"
#include "Core/service-engine/grpc_server_holder.h"
#include "Core/service-engine/grpc_watchdog.h"
#include "Core/service-engine/test_seams.h"
#include "Core/service-engine/worker_wake.h"
#include "Core/shared-utils/logger.h"
#include "Core/shared-utils/service_flags.h"
#include "Platform/thread_name.h"

namespace Vantorix {
namespace {

using vantorix::service::GrpcServer;

// Written and joined only on the service worker thread.
std::thread& StartThread() {
  static std::thread* thread = new std::thread();  // never destroyed: a joinable one must not be
  return *thread;
}

// Set by the start thread once the server listens, stopped by shut-down after
// that thread was joined.
std::unique_ptr<GrpcConnectionWatchdog>& ConnectionWatchdog() {
  static auto* watchdog = new std::unique_ptr<GrpcConnectionWatchdog>();  // never destroyed, as the thread
  return *watchdog;
}

// The start thread's body: GrpcServer::Start logs its own failures; a port
// that cannot be had is tried again with back-off until a stop begins. An
// exception that escapes leaves the service without a gRPC server.
void GrpcServerThread() {
  vantorix::platform::SetCurrentThreadName("vx-grpc-start");
  try {
    // Loopback only: the service has no authentication.
    VLOG_INFO(SERVICE_MAIN, "Starting gRPC server on localhost:50051...");
    GrpcServerPtr server = CurrentGrpcServer();
    if (!server) return;
    const std::string address = vantorix::service::kDefaultGrpcAddress;
    ListenRetryHooks hooks;
    hooks.try_listen = [&] {
      if (server->Start(address)) return ListenOutcome::kListening;
      return server->IsServiceStarted() ? ListenOutcome::kPortUnavailable : ListenOutcome::kServiceFailed;
    };
    hooks.stopping = [] { return StopFlag().load(); };
    hooks.sleep = [](std::chrono::steady_clock::duration d) { WorkerSleep(d); };
    if (ListenWithRetry(hooks, address)) {
      const std::string probe_address = "127.0.0.1:" + std::to_string(server->GetListeningPort());
      auto watchdog = std::make_unique<GrpcConnectionWatchdog>(probe_address, [probe_address](std::string* failure) {
        return ProbeNewGrpcConnection(probe_address, GrpcConnectionWatchdog::kDeadline, failure);
      });
      watchdog->Start();
      ConnectionWatchdog() = std::move(watchdog);
    }
    return;
  } catch (const std::exception& e) {
    VLOG_ERROR(SERVICE_MAIN, "[CRASH] Failed to start gRPC server on localhost:50051");
    VLOG_ERROR(SERVICE_MAIN, "Error: {}", e.what());
    VLOG_ERROR(SERVICE_MAIN, "This is likely because:");
    VLOG_ERROR(SERVICE_MAIN, "1. Port 50051 is already in use by another process");
    VLOG_ERROR(SERVICE_MAIN, "2. Windows Firewall is blocking the port");
    VLOG_ERROR(SERVICE_MAIN, "3. Insufficient permissions (try running as Administrator)");
    VLOG_ERROR(SERVICE_MAIN, "HTTP server will continue to run, but hardware monitoring will be limited.");
  } catch (...) {
    VLOG_ERROR(SERVICE_MAIN, "[CRASH] Failed to start gRPC server on localhost:50051");
    VLOG_ERROR(SERVICE_MAIN, "Unknown error occurred");
    VLOG_ERROR(SERVICE_MAIN, "HTTP server will continue to run, but hardware monitoring will be limited.");
  }
  // Released from the holder; destroyed once no other user holds a copy.
  try {
    (void)TakeGrpcServer();
  } catch (...) {
  }
}

}  // namespace

void StartGrpcServerStep() {
  if (TestWithoutGrpcServer()) {
    VLOG_ERROR(SERVICE_MAIN, "Failed to create gRPC server");
    return;
  }
  try {
    vantorix::service::RouteGrpcLogToLogger();
    StoreGrpcServer(std::make_shared<GrpcServer>());
    StartThread() = std::thread(GrpcServerThread);
  } catch (...) {
    VLOG_ERROR(SERVICE_MAIN, "Failed to create gRPC server");
  }
}

void StopGrpcServerStep() {
  // The start must be over before Stop: join the start thread first.
  try {
    if (StartThread().joinable()) StartThread().join();
  } catch (const std::exception& e) {
    VLOG_ERROR(SERVICE_MAIN, "Error joining gRPC thread: {}", e.what());
  } catch (...) {
    VLOG_ERROR(SERVICE_MAIN, "Unknown error joining gRPC thread");
  }
  try {
    if (auto& watchdog = ConnectionWatchdog()) {
      watchdog->Stop();
      watchdog.reset();
    }
  } catch (...) {
    VLOG_ERROR(SERVICE_MAIN, "Error stopping the gRPC connection watchdog");
  }
  try {
    if (GrpcServerPtr server = TakeGrpcServer()) {
      VLOG_INFO(SERVICE_MAIN, "Stopping gRPC server...");
      server->Stop();
      VLOG_INFO(SERVICE_MAIN, "gRPC server stopped");
    }
  } catch (const std::exception& e) {
    VLOG_ERROR(SERVICE_MAIN, "Error stopping services: {}", e.what());
  } catch (...) {
    VLOG_ERROR(SERVICE_MAIN, "Error stopping services: {}", "unknown exception");
  }
}

bool SensorProgramAvailable() {
  const GrpcServerPtr server = CurrentGrpcServer();
  return server && server->GetSystemCapabilities().lhmAvailable;
}

}  // namespace Vantorix
