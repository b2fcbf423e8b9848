#pragma once
// TCP sockets for a server that accepts its own connections and hands each
// one on (the gRPC server takes an accepted descriptor and owns it from then).
//
// - TcpHandOffListener binds one address and accepts without blocking. Port reuse is
//   off: a port another socket listens on fails with EADDRINUSE.
// - The socket functions act on any connected TCP descriptor; they report
//   failure as false or an empty optional and never throw.
// Thread safety: a TcpHandOffListener is used by one thread at a time; the free
// functions are stateless.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "Platform/unique_fd.h"

namespace vantorix::platform {

struct HostPort {
  std::string host;  // "127.0.0.1", "::1", "localhost", "0.0.0.0" ...
  std::uint16_t port = 0;
};

// "127.0.0.1:50051", "[::1]:0", "localhost:8080" -> host and port; empty for
// a text without a port, a port beyond 65535 or an unbracketed IPv6 address.
std::optional<HostPort> ParseHostPort(std::string_view address);

class TcpHandOffListener {
 public:
  TcpHandOffListener() = default;
  TcpHandOffListener(TcpHandOffListener&&) noexcept = default;
  TcpHandOffListener& operator=(TcpHandOffListener&&) noexcept = default;

  // Binds the address (port 0 picks a free port) and listens with the given
  // backlog. *error gets 0, EINVAL for an address that cannot be read or
  // resolved, or the errno of the failing call (EADDRINUSE: taken).
  static TcpHandOffListener Listen(std::string_view address, int backlog, int* error);

  bool IsOpen() const { return fd_.Valid(); }
  int Fd() const { return fd_.Get(); }
  std::uint16_t Port() const { return port_; }

  // One waiting connection, non-blocking and close-on-exec; an invalid
  // descriptor with *error = EAGAIN when none waits, or the errno of accept
  // (EMFILE, ENFILE, ENOBUFS ... the connection then stays queued).
  UniqueFd Accept(int* error);
  void Close() { fd_.Reset(); }

 private:
  UniqueFd fd_;
  std::uint16_t port_ = 0;
};

// What the kernel knows of a connection's traffic.
struct TcpActivity {
  std::uint64_t bytes_received = 0;            // in order, since the connection began
  std::chrono::milliseconds since_receive{0};  // since the last segment with data arrived
};
std::optional<TcpActivity> ReadTcpActivity(int fd);

// Sent data the peer leaves unacknowledged (a dead peer, or one that keeps
// its window shut by never reading) for this long makes the kernel drop the
// connection.
bool SetTcpUserTimeout(int fd, std::chrono::milliseconds timeout);
bool SetTcpNoDelay(int fd);
// Bytes waiting to be read; nothing when the query fails.
std::optional<int> ReadableBytes(int fd);
// True when the peer has closed its side and nothing is left to read.
bool PeerClosed(int fd);
// Both directions shut: the owner of every descriptor of the socket sees the
// connection end at its next read or write.
void ShutdownSocket(int fd);
// A second descriptor (close-on-exec) for the same open socket.
UniqueFd DuplicateDescriptor(int fd);

}  // namespace vantorix::platform
