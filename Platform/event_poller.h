#pragma once
// Readiness of many descriptors at once (epoll), for one thread that serves
// them all, with a wake-up another thread can send.
//
// Thread safety: Wake may be called from any thread; everything else from the
// one thread that owns the poller.

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>

#include "Platform/unique_fd.h"

namespace vantorix::platform {

class EventPoller {
 public:
  enum Event : std::uint32_t {
    kReadable = 1,  // data, a pending connection or end of stream to read
    kHangup = 2,    // both directions shut, or an error on the socket
  };

  // Empty when the kernel refuses an epoll or event descriptor.
  static std::optional<EventPoller> Create();

  // Watches fd; kHangup is reported whatever events asks for. tag comes back
  // with each event. False when the kernel refuses (fd already watched ...).
  bool Add(int fd, std::uint32_t events, std::uint64_t tag);
  // Stops watching fd (also implied by closing its last descriptor).
  void Remove(int fd);

  // Waits up to timeout for events or a Wake; calls on_event once per ready
  // descriptor. Returns the number of events (0 after a timeout or a Wake).
  int Wait(std::chrono::milliseconds timeout,
           const std::function<void(std::uint64_t tag, std::uint32_t events)>& on_event);
  // Ends the current or the next Wait at once.
  void Wake();

 private:
  UniqueFd epoll_;
  UniqueFd wake_;
};

}  // namespace vantorix::platform
