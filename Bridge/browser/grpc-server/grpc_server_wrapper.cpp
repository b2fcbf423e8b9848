/*
 * Runs the network side of the telemetry service and lets code in the same process ask the same
 * service object directly. On Start the service comes up first, then the gate binds the port, then
 * a gRPC server without a port of its own is built, and the gate feeds it accepted sockets. Stop
 * takes this down from the outside in: gate, service, server, stream threads. The in-process
 * getters bypass gate and server, and return an empty value when there is no service. The flags
 * service_started_ and stopped_ let a failed listen be retried and a stopped server be started
 * again.
 */
#include "Bridge/browser/grpc-server/grpc_server_wrapper.h"

#include <chrono>
#include <cstring>
#include <filesystem>

#include <grpcpp/grpcpp.h>
#include <grpcpp/server_posix.h>

#include "Bridge/browser/grpc-server/connection_gate.h"
#include "Bridge/browser/grpc-server/crash_log.h"
#include "Bridge/browser/grpc-server/grpc_limits.h"
#include "Bridge/browser/grpc-server/grpc_server.h"
#include "Bridge/browser/grpc-server/hardware_monitor_grpc_service.h"
#include "Core/shared-utils/config_manager.h"
#include "Core/shared-utils/elapsed.h"
#include "Core/shared-utils/logger.h"
#include "Core/shared-utils/product_names.h"
#include "Platform/cdi_library.h"
#include "Platform/privileges.h"
#include "Platform/registry.h"
#include "Platform/smartctl_location.h"

namespace vantorix::service {
namespace {

using Clock = std::chrono::steady_clock;
using Vantorix::GRPC_SERVER;
using Vantorix::MillisecondsSince;

// Runs a unary handler in process with a context that belongs to no call; the
// status is not looked at: a failing handler leaves its response as it was.
template <typename Request, typename Response, typename Handler>
Response CallInProcess(HardwareMonitorServiceImpl* service, Handler handler, std::uint32_t limit) {
  Request request;
  // The limit is passed on unchecked; its range and the meaning of 0 are up to the handler.
  request.set_limit(limit);
  Response response;
  grpc::ServerContext context;
  (service->*handler)(&context, &request, &response);
  return response;
}

// The Stop deadline: calls still running then are cancelled.
constexpr auto kShutdownGrace = std::chrono::seconds(2);

}  // namespace

// Both catch blocks log and rethrow, so a failed construction reaches the caller as an exception
// and not as an object with a null service_.
GrpcServer::GrpcServer() {
  VLOG_DEBUG(GRPC_SERVER, "[DEBUG] GrpcServer constructor called");
  try {
    service_ = std::make_unique<HardwareMonitorServiceImpl>();
  } catch (const std::exception& e) {
    VLOG_ERROR(GRPC_SERVER, "[FATAL] Failed to create HardwareMonitorServiceImpl: {}", e.what());
    throw;
  } catch (...) {
    VLOG_ERROR(GRPC_SERVER, "[FATAL] Failed to create HardwareMonitorServiceImpl: Unknown error");
    throw;
  }
  VLOG_DEBUG(GRPC_SERVER, "[DEBUG] HardwareMonitorServiceImpl created successfully");
}

// Takes ownership of the service. A null pointer is accepted: Start then returns false and the
// forwarders give empty results.
GrpcServer::GrpcServer(std::unique_ptr<HardwareMonitorServiceImpl> service) : service_(std::move(service)) {}

// Users go before what they use: the gate's callback holds a raw pointer to the server, the server
// holds the registered rpc_service_, and that one was built over *service_. The order equals the
// reverse of the member declarations, so keep both in step.
GrpcServer::~GrpcServer() {
  Stop();
  gate_.reset();
  server_.reset();
  rpc_service_.reset();
  service_.reset();
}

// The gate outlives Stop and is replaced by the next successful Start, so both numbers describe
// the latest gate that ran.
std::size_t GrpcServer::OpenConnections() const { return gate_ ? gate_->Connections() : 0; }
std::uint64_t GrpcServer::DisplacedConnections() const { return gate_ ? gate_->Displaced() : 0; }

// New gate and server live in locals until both run, so a failed attempt leaves server_, gate_ and
// listening_port_ as they were. Exceptions are turned into false as well.
bool GrpcServer::Start(const std::string& address) {
  try {
    const auto start = Clock::now();
    // The address is not compared: while the server runs, a call with another address also returns
    // true and changes nothing. After Stop, stopped_ is true and the code goes on to build a new
    // server.
    if (server_ && !stopped_) return true;  // already listening
    // A Start after a failed listen only tries the port again: the service
    // (and its collector) started the first time.
    if (!service_started_) {
      // On failure service_started_ stays false, so the next Start runs Initialize again.
      if (!service_ || !service_->Initialize()) {
        WriteCrashLog("Failed to initialize hardware monitor service");
        VLOG_ERROR(GRPC_SERVER, "Failed to initialize hardware monitor service");
        return false;
      }
      service_started_ = true;
      VLOG_INFO(GRPC_SERVER, "[TIMING] Hardware monitor service initialized in {}ms", MillisecondsSince(start));
    }

    const auto build_start = Clock::now();
    // One set of limits configures both the server builder and the gate.
    const GrpcLimits limits = GrpcLimitsFromConfig(*Vantorix::ConfigManager::GetInstance().GetConfig());
    // The gate listens in the server's place (without port reuse, so a second
    // process cannot bind the same port silently and steal half the calls)
    // and hands each connection over; the server itself has no port.
    auto gate = std::make_unique<GrpcConnectionGate>();
    int listen_error = 0;
    std::unique_ptr<grpc::Server> server;
    if (gate->Listen(address, &listen_error)) {
      grpc::ServerBuilder builder;
      ApplyServerLimits(limits, &builder);
      // Made once and reused by later Starts. The builder keeps only a raw pointer, so this object
      // has to outlive each server it is registered with.
      if (!rpc_service_) rpc_service_ = std::make_unique<HardwareMonitorGrpcService>(*service_);
      builder.RegisterService(rpc_service_.get());
      server = builder.BuildAndStart();
    } else {
      VLOG_ERROR(GRPC_SERVER, "Cannot listen on {}: {}", address, std::strerror(listen_error));
    }
    // Moving the unique_ptr into server_ below changes the owner but not the object's address, so
    // the pointer in the callback stays valid.
    grpc::Server* served_by = server.get();
    // A failed Listen also ends here, because server is then still null and the gate is not
    // started. In the callback, Release gives the descriptor up to gRPC, so UniqueFd does not
    // close it a second time.
    if (!server || !gate->Start(GateOptions(limits), [served_by](platform::UniqueFd connection) {
          grpc::AddInsecureChannelFromFd(served_by, connection.Release());
        })) {
      // The server was built but the gate did not start. A deadline of now means there is no grace
      // period for calls.
      if (server) server->Shutdown(std::chrono::system_clock::now());
      WriteCrashLog("Failed to start gRPC server on " + address);
      VLOG_ERROR(GRPC_SERVER, "Failed to start gRPC server on {}", address);
      return false;
    }
    // On a restart the next line destroys the old server, to which the old gate's callback still
    // points, so the old gate has to be stopped before that.
    if (gate_) gate_->Stop();
    server_ = std::move(server);
    gate_ = std::move(gate);
    listening_port_ = gate_->Port();
    // Arms the early return in Start and the shutdown branch in Stop again.
    stopped_ = false;
    VLOG_INFO(GRPC_SERVER, "[TIMING] gRPC server built and started in {}ms", MillisecondsSince(build_start));
    VLOG_INFO(GRPC_SERVER, "gRPC server listening on {}", address);
    return true;
  } catch (const std::exception& e) {
    WriteCrashLog("Exception in GrpcServer::Start", &e);
    VLOG_ERROR(GRPC_SERVER, "Exception starting gRPC server: {}", e.what());
    return false;
  } catch (...) {
    WriteCrashLog("Unknown exception in GrpcServer::Start");
    VLOG_ERROR(GRPC_SERVER, "Unknown exception starting gRPC server");
    return false;
  }
}

// Without a successful Start the server branch is skipped, and stopped_ keeps a second call from
// shutting the server down twice. Exceptions are logged and go no further, which the destructor
// relies on.
void GrpcServer::Stop() {
  try {
    // No new connections; then the service: it ends every stream and the
    // collector, so the server's shutdown finds no call that waits on its own.
    if (gate_) gate_->Stop();
    if (service_) service_->Shutdown();
    // Makes the next Start initialise the service again.
    service_started_ = false;
    if (server_ && !stopped_) {
      stopped_ = true;
      // The deadline is a point in time, not a duration: now plus two seconds.
      server_->Shutdown(std::chrono::system_clock::now() + kShutdownGrace);
      server_->Wait();
    }
    // Comes after Wait, when the server has no call left inside a handler.
    if (service_) service_->JoinStreams();
  } catch (const std::exception& e) {
    VLOG_ERROR(GRPC_SERVER, "Exception in GrpcServer::Stop: {}", e.what());
  } catch (...) {
    VLOG_ERROR(GRPC_SERVER, "Unknown exception in GrpcServer::Stop");
  }
}

// The engine's status views of the service; an empty object without one.
std::string GrpcServer::GetCHELearningProgress() {
  return service_ ? service_->GetCHELearningProgress() : std::string("{}");
}
std::string GrpcServer::GetCHEStatistics() { return service_ ? service_->GetCHEStatistics() : std::string("{}"); }
std::string GrpcServer::GetCHEStatus() { return service_ ? service_->GetCHEStatus() : std::string("{}"); }
std::string GrpcServer::GetCHEv2Ensemble() { return service_ ? service_->GetCHEv2Ensemble() : std::string("{}"); }
std::string GrpcServer::GetCHEv2Feedback() { return service_ ? service_->GetCHEv2Feedback() : std::string("{}"); }
std::string GrpcServer::GetCHEv2Thresholds() { return service_ ? service_->GetCHEv2Thresholds() : std::string("{}"); }

// A failed conversion also arrives as JSON: the service then returns an object with an "error"
// key.
std::string GrpcServer::GetNetworkTelemetryJson() {
  return service_ ? service_->GetNetworkTelemetryJson() : std::string("{}");
}

// The result is a copy. An empty snapshot can mean no service or no data; the caller cannot tell
// which.
TelemetrySnapshot GrpcServer::GetCurrentProcesses() {
  return service_ ? service_->GetCurrentProcesses() : TelemetrySnapshot();
}
TelemetrySnapshot GrpcServer::GetCurrentSensors() {
  return service_ ? service_->GetCurrentSensors() : TelemetrySnapshot();
}
TelemetrySnapshot GrpcServer::GetCurrentTelemetry() {
  return service_ ? service_->GetCurrentTelemetry() : TelemetrySnapshot();
}

// This and the next four calls run the RPC handler on the caller's thread, so the gate's
// connection limits do not apply to them.
GetCpuProcessesResponse GrpcServer::GetCpuProcesses(std::uint32_t limit) {
  if (!service_) return {};
  return CallInProcess<GetCpuProcessesRequest, GetCpuProcessesResponse>(
      service_.get(), &HardwareMonitorServiceImpl::GetCpuProcesses, limit);
}
GetMemoryProcessesResponse GrpcServer::GetMemoryProcesses(std::uint32_t limit) {
  if (!service_) return {};
  return CallInProcess<GetMemoryProcessesRequest, GetMemoryProcessesResponse>(
      service_.get(), &HardwareMonitorServiceImpl::GetMemoryProcesses, limit);
}
GetGpuProcessesResponse GrpcServer::GetGpuProcesses(std::uint32_t limit) {
  if (!service_) return {};
  return CallInProcess<GetGpuProcessesRequest, GetGpuProcessesResponse>(
      service_.get(), &HardwareMonitorServiceImpl::GetGpuProcesses, limit);
}
GetDiskProcessesResponse GrpcServer::GetDiskProcesses(std::uint32_t limit) {
  if (!service_) return {};
  return CallInProcess<GetDiskProcessesRequest, GetDiskProcessesResponse>(
      service_.get(), &HardwareMonitorServiceImpl::GetDiskProcesses, limit);
}
GetNetworkProcessesResponse GrpcServer::GetNetworkProcesses(std::uint32_t limit) {
  if (!service_) return {};
  return CallInProcess<GetNetworkProcessesRequest, GetNetworkProcessesResponse>(
      service_.get(), &HardwareMonitorServiceImpl::GetNetworkProcesses, limit);
}

// Does not use CallInProcess, since this request gets no limit and the caller wants the inner
// inventory, not the response around it.
HardwareInventory GrpcServer::GetHardwareInventory() {
  if (!service_) return {};
  GetHardwareInventoryRequest request;
  GetHardwareInventoryResponse response;
  grpc::ServerContext context;
  service_->GetHardwareInventory(&context, &request, &response);
  return response.has_current_inventory() ? response.current_inventory() : HardwareInventory();
}

// Reads no disk itself: it drops the caches and marks the disk list as old.
void GrpcServer::RefreshDiskData() {
  if (service_) service_->RefreshDiskDataWithReset();
}

void GrpcServer::SetActiveView(const std::string& view_name) {
  if (service_) service_->SetActiveView(view_name);
}

// The pointer is only passed on; this class neither owns it nor keeps a copy.
void GrpcServer::SetHttpServer(HttpPushTarget* server) {
  if (service_) service_->SetPushTarget(server);
}

// Probes the system anew on each call. A probe that fails leaves its field at the default false.
SystemCapabilities GrpcServer::GetSystemCapabilities() {
  SystemCapabilities caps;
  if (service_ && service_->GetHardwareMonitor()) {
    caps.lhmAvailable = service_->GetHardwareMonitor()->GetLHMStatus().ready;
    caps.dcm = service_->GetHardwareMonitor()->IsDcmAvailable();
  }
  caps.adminRights = platform::IsAdministrator();
  for (const auto& candidate : platform::SmartctlCandidates()) {
    // With an error_code, a path that cannot be examined counts as no match instead of throwing.
    std::error_code ec;
    if (std::filesystem::is_regular_file(candidate, ec)) {
      caps.smartmonAvailable = true;
      break;
    }
  }
  caps.cdiAvailable = platform::LoadCdiLibrary() != nullptr;
  platform::RegistryKey key;
  if (platform::RegistryKey::Open(Vantorix::kProductRegistryKey, &key) == platform::kRegistrySuccess) {
    std::uint32_t value = 0;
    // A missing key, a missing value and a stored 0 all give false; a stored 1 gives true.
    caps.adv = key.GetDword("EnableAdvancedSensors", &value) == platform::kRegistrySuccess && value != 0;
  }
  // The vendor's kernel driver service does not exist on this platform.
  caps.r0 = false;
  return caps;
}

}  // namespace vantorix::service
