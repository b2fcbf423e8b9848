// StreamTelemetry: one fresh snapshot per interval until the client cancels,
// a write fails or does not complete in time, or the service stops. The
// streams are driven by the stream hub.

#include <algorithm>

#include <grpcpp/impl/codegen/proto_utils.h>

#include "Bridge/browser/grpc-server/grpc_server.h"
#include "Bridge/browser/grpc-server/telemetry_stream_hub.h"
#include "Core/shared-utils/config_manager.h"
#include "proto/hardware_service.pb.h"

namespace vantorix::service {
namespace {

// The configuration's accepted range of poll intervals: a client can neither
// make a stream spin nor park it beyond any stop.
constexpr std::uint32_t kMinStreamIntervalMs = 250;
constexpr std::uint32_t kMaxStreamIntervalMs = 600000;

}  // namespace

grpc::ServerWriteReactor<grpc::ByteBuffer>* HardwareMonitorServiceImpl::StreamTelemetry(
    grpc::CallbackServerContext* context, const grpc::ByteBuffer* request) {
  // Unreadable bytes get the answer the library gives every other method.
  grpc::ByteBuffer bytes(*request);
  StreamTelemetryRequest parsed;
  grpc::Status status = grpc::SerializationTraits<StreamTelemetryRequest>::Deserialize(&bytes, &parsed);
  if (!status.ok()) return TelemetryStreamHub::Answer(std::move(status));

  std::uint32_t interval = parsed.interval_ms();
  if (interval == 0) interval = Vantorix::ConfigManager::GetInstance().GetConfig()->HARDWARE_POLL_MS;
  interval = std::clamp(interval, kMinStreamIntervalMs, kMaxStreamIntervalMs);
  if (!running_.load()) return TelemetryStreamHub::Answer(grpc::Status::OK);
  return stream_hub_->Open(context, interval);
}

std::uint64_t HardwareMonitorServiceImpl::DisplacedTelemetryStreams() const { return stream_hub_->Displaced(); }

}  // namespace vantorix::service
