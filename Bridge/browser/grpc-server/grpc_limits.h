#pragma once
// GrpcLimits: the bounds of the gRPC server, from the GRPC_* settings, and
// their translation into the server's channel arguments and resource quota.

#include <chrono>
#include <cstdint>

#include "Bridge/browser/grpc-server/connection_gate.h"
#include "Bridge/browser/grpc-server/telemetry_stream_hub.h"
#include "Core/shared-utils/service_config.h"

namespace grpc {
class ServerBuilder;
}

namespace vantorix::service {

struct GrpcLimits {
  std::uint32_t max_connections = 0;
  std::uint32_t max_telemetry_streams = 0;
  std::uint32_t max_streams_per_connection = 0;
  std::chrono::milliseconds stream_write_timeout{0};
  std::chrono::milliseconds keepalive_time{0};
  std::chrono::milliseconds keepalive_timeout{0};
  std::chrono::milliseconds max_connection_idle{0};
  std::uint32_t max_receive_message_bytes = 0;
  std::uint32_t memory_quota_mb = 0;
  std::uint32_t max_handler_threads = 0;
};

GrpcLimits GrpcLimitsFromConfig(const Vantorix::ServiceConfig& config);

TelemetryStreamHub::Limits StreamLimits(const GrpcLimits& limits);
GrpcConnectionGate::Options GateOptions(const GrpcLimits& limits);

// Concurrent calls one connection may carry (the HTTP/2 stream limit it is
// told): twice its telemetry streams, so streams never take the whole
// connection from its unary calls.
std::uint32_t CallsPerConnection(const GrpcLimits& limits);

// Keepalive, idle close, message and buffer limits, the resource quota and
// the handler threads of the synchronous (unary) methods.
void ApplyServerLimits(const GrpcLimits& limits, grpc::ServerBuilder* builder);

}  // namespace vantorix::service
