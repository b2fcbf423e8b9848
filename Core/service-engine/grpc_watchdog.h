#pragma once
// The gRPC connection watchdog: every interval it opens a new connection of
// its own to the server and asks HealthCheck. Calls on old connections may
// still succeed while the server accepts no new one (no descriptor free for
// accept, a listener gRPC gave up on), so only a fresh connection tells. A
// failure is logged at ERROR once, naming the open descriptors against the
// limit; a later success logs that new connections work again.
//
// Thread safety: Start and Stop from one thread (the host's); CheckOnce runs
// on the watchdog's thread, or on the caller's in tests.

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

namespace Vantorix {

// One HealthCheck over a connection of its own (no connection shared with any
// other channel), within the deadline. False with the reason in *failure.
bool ProbeNewGrpcConnection(const std::string& address, std::chrono::milliseconds deadline, std::string* failure);

class GrpcConnectionWatchdog {
 public:
  using Probe = std::function<bool(std::string* failure)>;
  static constexpr std::chrono::seconds kInterval{30};
  static constexpr std::chrono::milliseconds kDeadline{2000};

  GrpcConnectionWatchdog(std::string address, Probe probe, std::chrono::milliseconds interval = kInterval);
  ~GrpcConnectionWatchdog();
  GrpcConnectionWatchdog(const GrpcConnectionWatchdog&) = delete;
  GrpcConnectionWatchdog& operator=(const GrpcConnectionWatchdog&) = delete;

  // Starts the thread; the first check follows one interval after.
  void Start();
  // Ends a wait at once and joins. Idempotent.
  void Stop();
  // One check with its logging; true when a new connection answered.
  bool CheckOnce();

 private:
  void Run();

  const std::string address_;
  const Probe probe_;
  const std::chrono::milliseconds interval_;
  bool failing_ = false;  // watchdog thread (or the caller of CheckOnce)
  std::mutex mutex_;      // guards stop_
  std::condition_variable wake_;
  bool stop_ = false;
  std::thread thread_;
};

}  // namespace Vantorix
