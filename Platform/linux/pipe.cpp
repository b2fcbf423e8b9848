/*
 * Creates close-on-exec pipes and writes to a descriptor within a time limit. WriteWithDeadline
 * alternates non-blocking writes with poll until the bytes are out, time runs out or an error ends
 * it.
 */
#include "Platform/pipe.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>

#include "Platform/linux/fd_write.h"

namespace vantorix::platform {

using linux_backend::FailWithErrno;

std::optional<PipeEnds> CreatePipe(int* error) {
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC) != 0) {
    FailWithErrno(error, errno);
    return std::nullopt;
  }
  return PipeEnds{UniqueFd(ends[0]), UniqueFd(ends[1])};
}

bool WriteWithDeadline(int fd, std::string_view bytes, std::chrono::milliseconds limit, int* error) {
  const int flags = ::fcntl(fd, F_GETFL);
  // A blocking write could outlast the deadline. The flag stays set after return.
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) return FailWithErrno(error, errno);
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!bytes.empty()) {
    const ssize_t written = ::write(fd, bytes.data(), bytes.size());
    if (written > 0) {
      // After a partial write the rest is tried again: 4 of 10 bytes taken leaves 6.
      bytes.remove_prefix(static_cast<std::size_t>(written));
      continue;
    }
    if (written < 0 && errno == EINTR) continue;
    if (written < 0 && errno != EAGAIN) return FailWithErrno(error, errno);
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    // Time is checked after a write that found no room, so even a zero limit gets one attempt.
    if (left.count() <= 0) return FailWithErrno(error, ETIMEDOUT);
    pollfd entry{fd, POLLOUT, 0};
    const int ready = ::poll(&entry, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno != EINTR) return FailWithErrno(error, errno);
    // The reader is gone and no room is offered, so waiting on would not help.
    if (ready > 0 && (entry.revents & (POLLERR | POLLHUP)) != 0 && (entry.revents & POLLOUT) == 0) {
      return FailWithErrno(error, EPIPE);
    }
  }
  return true;
}

}  // namespace vantorix::platform
