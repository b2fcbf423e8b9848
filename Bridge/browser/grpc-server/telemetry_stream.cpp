// StreamTelemetry: one freshly collected snapshot per interval until the
// client cancels, a write fails or the service stops.

#include <algorithm>

#include "Bridge/browser/grpc-server/grpc_server.h"
#include "Bridge/browser/grpc-server/stream_monitor.h"
#include "Core/shared-utils/config_manager.h"
#include "Core/shared-utils/logger.h"

namespace vantorix::service {
namespace {

// The configuration's accepted range of poll intervals: a client can neither
// make a stream spin nor park it beyond any stop.
constexpr std::uint32_t kMinStreamIntervalMs = 250;
constexpr std::uint32_t kMaxStreamIntervalMs = 600000;
// Cancellation is noticed within this slice of a wait.
constexpr auto kCancelPollSlice = std::chrono::milliseconds(50);

}  // namespace

bool HardwareMonitorServiceImpl::StreamWait(grpc::ServerContext* context, std::chrono::milliseconds interval) {
  const auto deadline = std::chrono::steady_clock::now() + interval;
  std::unique_lock<std::mutex> lock(stream_wait_mutex_);
  while (running_.load()) {
    if (context->IsCancelled()) return false;
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) return true;
    stream_wake_.wait_for(lock, std::min<std::chrono::steady_clock::duration>(deadline - now, kCancelPollSlice));
  }
  return false;
}

grpc::Status HardwareMonitorServiceImpl::StreamTelemetry(grpc::ServerContext* context,
                                                         const StreamTelemetryRequest* request,
                                                         grpc::ServerWriter<TelemetrySnapshot>* writer) {
  std::uint32_t interval = request->interval_ms();
  if (interval == 0) interval = Vantorix::ConfigManager::GetInstance().GetConfig()->HARDWARE_POLL_MS;
  interval = std::clamp(interval, kMinStreamIntervalMs, kMaxStreamIntervalMs);

  monitoring::StreamMonitor::StreamSession session(interval);
  session.LogStart();
  try {
    while (running_.load()) {
      if (context->IsCancelled()) break;
      const TelemetrySnapshot snapshot = CollectCurrentTelemetry();
      if (!writer->Write(snapshot)) break;
      if (!StreamWait(context, std::chrono::milliseconds(interval))) break;
    }
  } catch (const std::exception& e) {
    VLOG_ERROR(Vantorix::GRPC_SERVER, "[StreamTelemetry] Stream #{} collection failed: {}", session.StreamNumber(),
               e.what());
    session.LogEnd();
    return grpc::Status(grpc::StatusCode::INTERNAL, "Telemetry collection failed");
  } catch (...) {
    VLOG_ERROR(Vantorix::GRPC_SERVER, "[StreamTelemetry] Stream #{} collection failed: unknown exception",
               session.StreamNumber());
    session.LogEnd();
    return grpc::Status(grpc::StatusCode::INTERNAL, "Telemetry collection failed");
  }
  session.LogEnd();
  return grpc::Status::OK;
}

}  // namespace vantorix::service
