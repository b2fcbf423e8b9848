#include "Platform/unique_fd.h"

#include <unistd.h>

namespace vantorix::platform {

void UniqueFd::Reset(int fd) noexcept {
  const int old = std::exchange(fd_, fd);
  // close(2) releases the descriptor even when it reports EINTR; never retry.
  if (old >= 0) ::close(old);
}

}  // namespace vantorix::platform
