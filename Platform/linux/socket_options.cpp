/*
 * Sets a socket's kernel send buffer size, giving 0 or the raw errno.
 */
#include "Platform/socket_options.h"

#include <sys/socket.h>

#include <cerrno>

namespace vantorix::platform {

int SetSendBufferBytes(int fd, int bytes) {
  return ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &bytes, sizeof(bytes)) == 0 ? 0 : errno;
}

}  // namespace vantorix::platform
