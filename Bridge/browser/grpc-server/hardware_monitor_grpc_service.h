#pragma once
// HardwareMonitorGrpcService: the generated vantorix.HardwareMonitorService
// base that the gRPC server registers, answering every method through the
// HardwareMonitorServiceImpl it is built over. It lives apart from
// grpc_server.h so that only the server's own files parse the generated
// service code.
//
// StreamTelemetry and HealthCheck use the raw callback API (bytes in and
// out); the other methods are synchronous. Thread safety: as the service's.

#include "proto/hardware_service.grpc.pb.h"

namespace vantorix::service {

class HardwareMonitorServiceImpl;

class HardwareMonitorGrpcService final
    : public HardwareMonitorService::WithRawCallbackMethod_HealthCheck<
          HardwareMonitorService::WithRawCallbackMethod_StreamTelemetry<HardwareMonitorService::Service>> {
 public:
  // The service outlives this object and the server it is registered with.
  explicit HardwareMonitorGrpcService(HardwareMonitorServiceImpl& service) : service_(service) {}

  grpc::ServerWriteReactor<grpc::ByteBuffer>* StreamTelemetry(grpc::CallbackServerContext* context,
                                                              const grpc::ByteBuffer* request) override;
  grpc::Status GetHardwareInventory(grpc::ServerContext* context, const GetHardwareInventoryRequest* request,
                                    GetHardwareInventoryResponse* response) override;
  grpc::Status GetHistoricalTelemetry(grpc::ServerContext* context, const GetHistoricalTelemetryRequest* request,
                                      GetHistoricalTelemetryResponse* response) override;
  grpc::ServerUnaryReactor* HealthCheck(grpc::CallbackServerContext* context, const grpc::ByteBuffer* request,
                                        grpc::ByteBuffer* response) override;
  grpc::Status GetCpuProcesses(grpc::ServerContext* context, const GetCpuProcessesRequest* request,
                               GetCpuProcessesResponse* response) override;
  grpc::Status GetMemoryProcesses(grpc::ServerContext* context, const GetMemoryProcessesRequest* request,
                                  GetMemoryProcessesResponse* response) override;
  grpc::Status GetGpuProcesses(grpc::ServerContext* context, const GetGpuProcessesRequest* request,
                               GetGpuProcessesResponse* response) override;
  grpc::Status GetDiskProcesses(grpc::ServerContext* context, const GetDiskProcessesRequest* request,
                                GetDiskProcessesResponse* response) override;
  grpc::Status GetNetworkProcesses(grpc::ServerContext* context, const GetNetworkProcessesRequest* request,
                                   GetNetworkProcessesResponse* response) override;
  grpc::Status SetActiveView(grpc::ServerContext* context, const SetActiveViewRequest* request,
                             SetActiveViewResponse* response) override;
  grpc::Status GetDecisionRecords(grpc::ServerContext* context, const ListDecisionRecordsRequest* request,
                                  ListDecisionRecordsResponse* response) override;

 private:
  HardwareMonitorServiceImpl& service_;
};

}  // namespace vantorix::service
