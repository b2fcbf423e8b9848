/*
 * Opens a TCP listener from host:port text and offers operations on raw socket descriptors. Listen
 * parses the text with ParseHostPort, resolves it and tries the resulting addresses in turn;
 * Accept then returns owned, non-blocking descriptors. Both report raw errno values, while the
 * free functions signal failure through their results, if at all. Those functions do not take over
 * the descriptor they are given.
 */
#include "Platform/tcp_sockets.h"

#include <fcntl.h>
#include <linux/tcp.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>

namespace vantorix::platform {

std::optional<HostPort> ParseHostPort(std::string_view address) {
  // Splitting at the last colon keeps IPv6 hosts whole: "[::1]:8080" gives "[::1]", later stripped
  // to "::1", and port 8080.
  const std::size_t colon = address.rfind(':');
  if (colon == std::string_view::npos || colon + 1 >= address.size()) return std::nullopt;
  std::string_view host = address.substr(0, colon);
  const std::string_view port_text = address.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  } else if (host.find(':') != std::string_view::npos) {
    return std::nullopt;  // an IPv6 address needs its brackets
  }
  if (host.empty()) return std::nullopt;
  unsigned port = 0;
  const auto [end, ec] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
  // The range is checked before narrowing, since 65536 would otherwise become 0. Port 0 itself is
  // accepted.
  if (ec != std::errc() || end != port_text.data() + port_text.size() || port > 65535) return std::nullopt;
  return HostPort{std::string(host), static_cast<std::uint16_t>(port)};
}

TcpHandOffListener TcpHandOffListener::Listen(std::string_view address, int backlog, int* error) {
  *error = EINVAL;
  TcpHandOffListener listener;
  const auto parsed = ParseHostPort(address);
  if (!parsed) return listener;
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
  addrinfo* found = nullptr;
  const std::string port = std::to_string(parsed->port);
  // getaddrinfo has its own error codes, not errno values, so a failed lookup leaves error at
  // EINVAL, just like malformed text.
  if (::getaddrinfo(parsed->host.c_str(), port.c_str(), &hints, &found) != 0 || found == nullptr) return listener;
  int last_error = EINVAL;
  for (addrinfo* ai = found; ai != nullptr; ai = ai->ai_next) {
    UniqueFd fd(::socket(ai->ai_family, ai->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, ai->ai_protocol));
    if (!fd) {
      // Only the most recent failure is kept, and it is reported only if no address works.
      last_error = errno;
      continue;
    }
    // Lets a restarted service bind while old connections linger in
    // TIME_WAIT; on Linux it never lets two sockets listen on one port.
    const int one = 1;
    ::setsockopt(fd.Get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
    if (::bind(fd.Get(), ai->ai_addr, ai->ai_addrlen) != 0) {
      last_error = errno;
      if (last_error == EADDRINUSE) break;  // taken: no other family may stand in
      continue;
    }
    if (::listen(fd.Get(), backlog) != 0) {
      last_error = errno;
      continue;
    }
    sockaddr_storage bound{};
    socklen_t length = sizeof(bound);
    if (::getsockname(fd.Get(), reinterpret_cast<sockaddr*>(&bound), &length) != 0) {
      last_error = errno;
      continue;
    }
    // The port sits in a family-specific structure, and reading it from the bound address yields
    // the kernel's choice when 0 was requested.
    listener.port_ = bound.ss_family == AF_INET6 ? ntohs(reinterpret_cast<sockaddr_in6*>(&bound)->sin6_port)
                                                 : ntohs(reinterpret_cast<sockaddr_in*>(&bound)->sin_port);
    listener.fd_ = std::move(fd);
    last_error = 0;
    break;
  }
  ::freeaddrinfo(found);
  *error = last_error;
  return listener;
}

// An empty descriptor with EAGAIN means no connection is waiting; the call does not wait for one.
UniqueFd TcpHandOffListener::Accept(int* error) {
  for (;;) {
    const int fd = ::accept4(fd_.Get(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd >= 0) {
      *error = 0;
      return UniqueFd(fd);
    }
    if (errno == EINTR) continue;
    *error = errno == EWOULDBLOCK ? EAGAIN : errno;
    return UniqueFd();
  }
}

std::optional<TcpActivity> ReadTcpActivity(int fd) {
  tcp_info info{};
  socklen_t length = sizeof(info);
  // A kernel with a shorter tcp_info fills only its own part; the fields beyond that stay zero
  // from the initialisation.
  if (::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &length) != 0) return std::nullopt;
  TcpActivity activity;
  activity.bytes_received = info.tcpi_bytes_received;
  activity.since_receive = std::chrono::milliseconds(info.tcpi_last_data_recv);
  return activity;
}

bool SetTcpUserTimeout(int fd, std::chrono::milliseconds timeout) {
  // The option takes milliseconds and limits how long sent data may stay unacknowledged before the
  // connection is dropped; 0 selects the system default.
  const unsigned value = static_cast<unsigned>(timeout.count());
  return ::setsockopt(fd, IPPROTO_TCP, TCP_USER_TIMEOUT, &value, sizeof(value)) == 0;
}

bool SetTcpNoDelay(int fd) {
  const int one = 1;
  return ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one)) == 0;
}

// A result of 0 can mean an idle connection or one the peer has closed; PeerClosed tells the two
// apart.
std::optional<int> ReadableBytes(int fd) {
  int bytes = 0;
  if (::ioctl(fd, FIONREAD, &bytes) != 0) return std::nullopt;
  return bytes;
}

bool PeerClosed(int fd) {
  char byte = 0;
  // Peeking leaves the byte for the real reader. Zero appears only after pending data has been
  // consumed, so a closed peer with unread bytes still gives false, as do an idle socket and a
  // receive error.
  return ::recv(fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT) == 0;
}

// Acts on the socket itself, so duplicates of the descriptor are affected too, and fd remains
// open.
void ShutdownSocket(int fd) { ::shutdown(fd, SHUT_RDWR); }

// The duplicate must be closed separately but shares the socket and its status flags, including
// non-blocking mode. If fcntl fails, the result wraps -1.
UniqueFd DuplicateDescriptor(int fd) { return UniqueFd(::fcntl(fd, F_DUPFD_CLOEXEC, 0)); }

}  // namespace vantorix::platform
