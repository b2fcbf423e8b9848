#include "Platform/linux/fd_write.h"

#include <unistd.h>

#include <cerrno>

namespace vantorix::platform::linux_backend {

int WriteFully(int fd, std::string_view bytes, std::size_t* written) noexcept {
  std::size_t done = 0;
  int result = 0;
  if (fd < 0) result = EBADF;
  while (result == 0 && done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n > 0) {
      done += static_cast<std::size_t>(n);
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else {
      // A write that takes nothing of a non-empty buffer will not take more
      // when asked again: the file is full.
      result = n < 0 ? errno : ENOSPC;
    }
  }
  if (written != nullptr) *written = done;
  return result;
}

}  // namespace vantorix::platform::linux_backend
