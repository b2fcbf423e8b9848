/*
 * Hands each gRPC call of the hardware monitor service straight to the service object held by
 * reference, with no checks, state or locking of its own. Calls come in two shapes: a synchronous
 * method fills the response and returns a grpc::Status, while StreamTelemetry and HealthCheck
 * return a reactor through which the call is finished. Context, request and response go through as
 * the same pointers, and the status or reactor comes back unaltered.
 */
#include "Bridge/browser/grpc-server/hardware_monitor_grpc_service.h"

#include "Bridge/browser/grpc-server/grpc_server.h"

namespace vantorix::service {

// The request arrives as undecoded bytes because the base class marks this method raw, so decoding
// is left to the service. The reactor pointer must reach gRPC unchanged, since the library drives
// the stream's writes and its end through it.
grpc::ServerWriteReactor<grpc::ByteBuffer>* HardwareMonitorGrpcService::StreamTelemetry(
    grpc::CallbackServerContext* context, const grpc::ByteBuffer* request) {
  return service_.StreamTelemetry(context, request);
}

grpc::Status HardwareMonitorGrpcService::GetHardwareInventory(grpc::ServerContext* context,
                                                              const GetHardwareInventoryRequest* request,
                                                              GetHardwareInventoryResponse* response) {
  return service_.GetHardwareInventory(context, request, response);
}

grpc::Status HardwareMonitorGrpcService::GetHistoricalTelemetry(grpc::ServerContext* context,
                                                                const GetHistoricalTelemetryRequest* request,
                                                                GetHistoricalTelemetryResponse* response) {
  return service_.GetHistoricalTelemetry(context, request, response);
}

// The service finishes the reactor before it returns, for well-formed and malformed requests
// alike; calling Finish here as well would end the call twice.
grpc::ServerUnaryReactor* HardwareMonitorGrpcService::HealthCheck(grpc::CallbackServerContext* context,
                                                                  const grpc::ByteBuffer* request,
                                                                  grpc::ByteBuffer* response) {
  return service_.HealthCheck(context, request, response);
}

// The CPU, memory and GPU lists run through one shared routine in the service, told apart by a
// view number; the disk and network lists have bodies of their own there.
grpc::Status HardwareMonitorGrpcService::GetCpuProcesses(grpc::ServerContext* context,
                                                         const GetCpuProcessesRequest* request,
                                                         GetCpuProcessesResponse* response) {
  return service_.GetCpuProcesses(context, request, response);
}

grpc::Status HardwareMonitorGrpcService::GetMemoryProcesses(grpc::ServerContext* context,
                                                            const GetMemoryProcessesRequest* request,
                                                            GetMemoryProcessesResponse* response) {
  return service_.GetMemoryProcesses(context, request, response);
}

grpc::Status HardwareMonitorGrpcService::GetGpuProcesses(grpc::ServerContext* context,
                                                         const GetGpuProcessesRequest* request,
                                                         GetGpuProcessesResponse* response) {
  return service_.GetGpuProcesses(context, request, response);
}

grpc::Status HardwareMonitorGrpcService::GetDiskProcesses(grpc::ServerContext* context,
                                                          const GetDiskProcessesRequest* request,
                                                          GetDiskProcessesResponse* response) {
  return service_.GetDiskProcesses(context, request, response);
}

grpc::Status HardwareMonitorGrpcService::GetNetworkProcesses(grpc::ServerContext* context,
                                                             const GetNetworkProcessesRequest* request,
                                                             GetNetworkProcessesResponse* response) {
  return service_.GetNetworkProcesses(context, request, response);
}

// The context matters here: the service finds the caller's connection through it and answers
// PERMISSION_DENIED when that connection is not admitted.
grpc::Status HardwareMonitorGrpcService::SetActiveView(grpc::ServerContext* context,
                                                       const SetActiveViewRequest* request,
                                                       SetActiveViewResponse* response) {
  return service_.SetActiveView(context, request, response);
}

grpc::Status HardwareMonitorGrpcService::GetDecisionRecords(grpc::ServerContext* context,
                                                            const ListDecisionRecordsRequest* request,
                                                            ListDecisionRecordsResponse* response) {
  return service_.GetDecisionRecords(context, request, response);
}

}  // namespace vantorix::service
