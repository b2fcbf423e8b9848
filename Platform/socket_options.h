#pragma once
// Socket options that have no call of their own on the socket classes.

namespace vantorix::platform {

// Caps what the kernel buffers for sending on the socket (SO_SNDBUF; the
// kernel doubles the figure for its bookkeeping and enforces a floor).
// Returns 0 or the errno value.
int SetSendBufferBytes(int fd, int bytes);

}  // namespace vantorix::platform
