#pragma once
// GrpcServer: the service host's one handle on the telemetry service. It owns
// the HardwareMonitorServiceImpl and the running gRPC server, starts and stops
// both, and forwards in-process calls of the host's HTTP bridge to the service.
//
// This header pulls in no generated code: callers of the message-returning
// forwarders include "proto/telemetry.pb.h" / "proto/hardware_service.pb.h".
//
// Thread safety: Start and Stop run on the host's threads (Start on its gRPC
// start thread, which it does not block); the forwarders and
// GetSystemCapabilities may be called from any thread once constructed.

#include <cstdint>
#include <memory>
#include <string>

#include "proto/messages_fwd.h"

namespace grpc {
class Server;
}

namespace vantorix::service {

class GrpcConnectionGate;
class HardwareMonitorGrpcService;
class HardwareMonitorServiceImpl;
class HttpPushTarget;

// Loopback only: the service carries process paths and hardware serials and
// has no authentication.
inline constexpr const char* kDefaultGrpcAddress = "127.0.0.1:50051";

struct SystemCapabilities {
  bool adminRights = false;        // the process runs as root
  bool lhmAvailable = false;       // the hardware-sensor program is ready
  bool smartmonAvailable = false;  // a smartctl executable was found
  bool cdiAvailable = false;       // the libcdi disk library (never on this platform)
  bool adv = false;                // registry value EnableAdvancedSensors is a non-zero DWORD
  bool r0 = false;                 // the vendor kernel driver runs (never on this platform)
  bool dcm = false;                // the board vendor's sensor provider answered
};

class GrpcServer {
 public:
  // Creates the service (and with it the hardware monitor); throws what that
  // construction throws. Nothing runs before Start.
  GrpcServer();
  // Tests hand in a service built with their own hardware-monitor options.
  explicit GrpcServer(std::unique_ptr<HardwareMonitorServiceImpl> service);
  ~GrpcServer();
  GrpcServer(const GrpcServer&) = delete;
  GrpcServer& operator=(const GrpcServer&) = delete;

  // Initialises the service (collector) and starts the gRPC server listening
  // on address ("127.0.0.1:50051"; port 0 picks a free one) with the bounds
  // of the GRPC_* settings. True when it listens. A port already bound by
  // anyone makes it return false (port reuse is off); the collector then
  // keeps running for the HTTP API, and a later Start tries the port again
  // without starting the service twice.
  bool Start(const std::string& address = kDefaultGrpcAddress);
  // True once the service started, whether or not the server listens.
  bool IsServiceStarted() const { return service_started_; }
  // Stops accepting connections, ends the collector and every stream, then
  // the server (calls still running after 2 s are cancelled). Safe to call
  // more than once.
  void Stop();
  // The port the server listens on; 0 before a successful Start.
  int GetListeningPort() const { return listening_port_; }
  // Client connections held now, and those closed to make room for newer
  // ones (tests and benchmarks).
  std::size_t OpenConnections() const;
  std::uint64_t DisplacedConnections() const;

  // ---- forwarders for the host's HTTP bridge
  std::string GetCHELearningProgress();
  std::string GetCHEStatistics();
  std::string GetCHEStatus();
  std::string GetCHEv2Ensemble();
  std::string GetCHEv2Feedback();
  std::string GetCHEv2Thresholds();
  std::string GetNetworkTelemetryJson();
  TelemetrySnapshot GetCurrentProcesses();
  TelemetrySnapshot GetCurrentSensors();
  TelemetrySnapshot GetCurrentTelemetry();
  GetCpuProcessesResponse GetCpuProcesses(std::uint32_t limit);
  GetMemoryProcessesResponse GetMemoryProcesses(std::uint32_t limit);
  GetGpuProcessesResponse GetGpuProcesses(std::uint32_t limit);
  GetDiskProcessesResponse GetDiskProcesses(std::uint32_t limit);
  GetNetworkProcessesResponse GetNetworkProcesses(std::uint32_t limit);
  HardwareInventory GetHardwareInventory();
  void RefreshDiskData();
  void SetActiveView(const std::string& view_name);
  void SetHttpServer(HttpPushTarget* server);

  SystemCapabilities GetSystemCapabilities();

  HardwareMonitorServiceImpl* GetService() const { return service_.get(); }

 private:
  std::unique_ptr<HardwareMonitorServiceImpl> service_;
  // What server_ serves: the generated service over service_.
  std::unique_ptr<HardwareMonitorGrpcService> rpc_service_;
  std::unique_ptr<grpc::Server> server_;
  // Accepts the connections and hands them to server_; stopped before it.
  std::unique_ptr<GrpcConnectionGate> gate_;
  int listening_port_ = 0;
  bool service_started_ = false;
  bool stopped_ = false;
};

}  // namespace vantorix::service
