/*
 * Two process-wide atomic counters carry all the state: one only grows and numbers the streams,
 * the other follows the sessions alive. A session raises both when constructed and lowers the
 * second when destroyed. The log methods change nothing, so the caller picks the moment, but
 * LogEnd has to run before its session is destroyed.
 */
#include "Bridge/browser/grpc-server/stream_monitor.h"

#include <atomic>

#include <fmt/format.h>

#include "Core/shared-utils/logger.h"

namespace vantorix::monitoring {
namespace {

std::atomic<std::int32_t> g_streams_started{0};
std::atomic<std::int32_t> g_streams_active{0};

}  // namespace

// fetch_add returns the value before the addition, so the first stream is number 1 and sessions
// made concurrently get different numbers.
StreamMonitor::StreamSession::StreamSession(std::uint32_t interval_ms)
    : stream_number_(g_streams_started.fetch_add(1) + 1),
      interval_ms_(interval_ms),
      start_time_(std::chrono::steady_clock::now()) {
  g_streams_active.fetch_add(1);
}

StreamMonitor::StreamSession::~StreamSession() { g_streams_active.fetch_sub(1); }

void StreamMonitor::StreamSession::LogStart() const {
  VLOG_INFO(Vantorix::GRPC_SERVER,
            "[StreamTelemetry] Stream #{} started with interval: {}ms (Total active streams: {})", stream_number_,
            interval_ms_, g_streams_active.load());
}

void StreamMonitor::StreamSession::LogEnd() const {
  const auto seconds =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - start_time_).count();
  // The ending session still counts itself until its destructor runs, hence the minus one: with
  // three open, it logs 2.
  VLOG_INFO(Vantorix::GRPC_SERVER, "[StreamTelemetry] Stream #{} ended after {} seconds (Remaining active streams: {})",
            stream_number_, seconds, g_streams_active.load() - 1);
}

std::string StreamMonitor::FormatTimestamp(std::chrono::system_clock::time_point time) {
  return Vantorix::FormatLocalTime(time, Vantorix::LocalTimeStyle::kBracketedDaySlashMillis);
}

std::string StreamMonitor::CurrentTimestamp() {
  return Vantorix::FormatLocalNow(Vantorix::LocalTimeStyle::kBracketedDaySlashMillis);
}

std::int32_t StreamMonitor::ActiveStreams() { return g_streams_active.load(); }

}  // namespace vantorix::monitoring
