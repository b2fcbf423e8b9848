#pragma once
// StreamMonitor: numbers the telemetry streams, counts the open ones and writes
// one record when a stream starts and one when it ends.

#include <chrono>
#include <cstdint>
#include <string>

namespace vantorix::monitoring {

class StreamMonitor {
 public:
  // One per StreamTelemetry call, on the handler's stack: raises the active
  // counter when made, lowers it when destroyed (every way out).
  class StreamSession {
   public:
    explicit StreamSession(std::uint32_t interval_ms);
    ~StreamSession();
    StreamSession(const StreamSession&) = delete;
    StreamSession& operator=(const StreamSession&) = delete;

    void LogStart() const;
    void LogEnd() const;
    std::int32_t StreamNumber() const { return stream_number_; }

   private:
    std::int32_t stream_number_;
    std::uint32_t interval_ms_;
    std::chrono::steady_clock::time_point start_time_;
  };

  // "[dd/mm/yyyy hh:mm:ss.mmm]", local time.
  static std::string FormatTimestamp(std::chrono::system_clock::time_point time);
  static std::string CurrentTimestamp();
  static std::int32_t ActiveStreams();
};

}  // namespace vantorix::monitoring
