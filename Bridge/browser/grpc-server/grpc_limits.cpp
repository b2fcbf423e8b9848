#include "Bridge/browser/grpc-server/grpc_limits.h"

#include <algorithm>

#include <grpcpp/grpcpp.h>
#include <grpcpp/resource_quota.h>

namespace vantorix::service {
namespace {

using std::chrono::milliseconds;

// Requests are small and clients read little back over a connection's
// receive window, so windows never need to grow past their start.
constexpr int kReadChunkBytes = 64 * 1024;
// Connections that may wait to speak, per connection that may be served.
constexpr std::uint32_t kWaitingPerServed = 8;

}  // namespace

GrpcLimits GrpcLimitsFromConfig(const Vantorix::ServiceConfig& config) {
  GrpcLimits limits;
  limits.max_connections = config.GRPC_MAX_CONNECTIONS;
  limits.max_telemetry_streams = config.GRPC_MAX_TELEMETRY_STREAMS;
  limits.max_streams_per_connection = config.GRPC_MAX_STREAMS_PER_CONNECTION;
  limits.stream_write_timeout = milliseconds(config.GRPC_STREAM_WRITE_TIMEOUT_MS);
  limits.keepalive_time = milliseconds(config.GRPC_KEEPALIVE_TIME_MS);
  limits.keepalive_timeout = milliseconds(config.GRPC_KEEPALIVE_TIMEOUT_MS);
  limits.max_connection_idle = milliseconds(config.GRPC_MAX_CONNECTION_IDLE_MS);
  limits.max_receive_message_bytes = config.GRPC_MAX_RECEIVE_MESSAGE_BYTES;
  limits.memory_quota_mb = config.GRPC_MEMORY_QUOTA_MB;
  limits.max_handler_threads = config.GRPC_MAX_HANDLER_THREADS;
  return limits;
}

TelemetryStreamHub::Limits StreamLimits(const GrpcLimits& limits) {
  TelemetryStreamHub::Limits hub;
  hub.max_streams = limits.max_telemetry_streams;
  hub.max_streams_per_connection = limits.max_streams_per_connection;
  hub.write_timeout = limits.stream_write_timeout;
  return hub;
}

GrpcConnectionGate::Options GateOptions(const GrpcLimits& limits) {
  GrpcConnectionGate::Options gate;
  gate.max_connections = limits.max_connections;
  // Connections that have not spoken yet cost one descriptor each; a deep
  // door lets a fresh client send its first bytes before a burst of silent
  // connections pushes it out.
  gate.max_waiting_connections = kWaitingPerServed * limits.max_connections;
  // A connection that says nothing is as idle as one that has stopped talking.
  gate.silent_limit = limits.max_connection_idle;
  // The kernel drops a connection whose peer leaves sent data unacknowledged
  // as long as a stream may wait for its client.
  gate.tcp_user_timeout = limits.stream_write_timeout;
  return gate;
}

std::uint32_t CallsPerConnection(const GrpcLimits& limits) {
  return std::max<std::uint32_t>(2 * limits.max_streams_per_connection, 2);
}

void ApplyServerLimits(const GrpcLimits& limits, grpc::ServerBuilder* builder) {
  builder->AddChannelArgument(GRPC_ARG_MAX_CONCURRENT_STREAMS, static_cast<int>(CallsPerConnection(limits)));
  // Pings find peers that have gone without a word; one not answered within
  // the time-out ends the connection. Pings go out while calls are open
  // (idle connections close by themselves), with or without data between.
  builder->AddChannelArgument(GRPC_ARG_KEEPALIVE_TIME_MS, static_cast<int>(limits.keepalive_time.count()));
  builder->AddChannelArgument(GRPC_ARG_KEEPALIVE_TIMEOUT_MS, static_cast<int>(limits.keepalive_timeout.count()));
  builder->AddChannelArgument(GRPC_ARG_HTTP2_MAX_PINGS_WITHOUT_DATA, 0);
  builder->AddChannelArgument(GRPC_ARG_MAX_CONNECTION_IDLE_MS, static_cast<int>(limits.max_connection_idle.count()));
  builder->SetMaxReceiveMessageSize(static_cast<int>(limits.max_receive_message_bytes));
  builder->AddChannelArgument(GRPC_ARG_HTTP2_BDP_PROBE, 0);
  builder->AddChannelArgument(GRPC_ARG_TCP_MAX_READ_CHUNK_SIZE, kReadChunkBytes);

  grpc::ResourceQuota quota("vantorix-grpc");
  quota.Resize(static_cast<std::size_t>(limits.memory_quota_mb) << 20);
  // Only the synchronous methods take threads from the quota; the telemetry
  // streams run on the library's callback threads and the stream hub.
  quota.SetMaxThreads(static_cast<int>(std::max<std::uint32_t>(limits.max_handler_threads, 2)));
  builder->SetResourceQuota(quota);
}

}  // namespace vantorix::service
