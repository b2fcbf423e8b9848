/*
 * Watches for the end of one process through a pidfd, which turns readable when the process exits
 * and is not fooled by pid reuse.
 */
#include "Platform/process_exit_watch.h"

#include <poll.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace vantorix::platform {

std::optional<ProcessExitWatch> ProcessExitWatch::Open(pid_t pid) {
  if (pid <= 0) return std::nullopt;
  // The descriptor is close-on-exec from the start.
  const long fd = ::syscall(SYS_pidfd_open, pid, 0);
  if (fd < 0) return std::nullopt;
  return ProcessExitWatch(UniqueFd(static_cast<int>(fd)));
}

bool ProcessExitWatch::WaitForExit(std::chrono::milliseconds timeout) const {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    pollfd watched{fd_.Get(), POLLIN, 0};
    // A negative timeout would make poll wait forever, so a passed deadline becomes 0 and still
    // checks once. After EINTR the remaining time is computed again.
    const int ready = ::poll(&watched, 1, static_cast<int>(std::clamp<long long>(left.count(), 0, 1 << 30)));
    if (ready > 0) return true;
    if (ready == 0) return false;
    if (errno != EINTR) return false;
  }
}

}  // namespace vantorix::platform
