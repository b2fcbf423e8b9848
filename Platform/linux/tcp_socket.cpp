/*
 * Provides IPv4 loopback TCP connections with deadlines, and a listener whose wait can be
 * interrupted. ConnectLoopback and Accept create the connections; sends and receives pass a
 * non-blocking flag per call and poll when the socket is not ready. The listener polls its socket
 * together with an eventfd that Wake signals. Errors pass through MapSocketErrno, which translates
 * selected errno values into shared codes.
 */
#include "Platform/tcp_socket.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/tcp.h>  // not <netinet/tcp.h>: the two define the same structs, and the
                        // library's files that read TCP_INFO take this one
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace vantorix::platform {
namespace {

// Values without a case are passed on as raw errno numbers, so callers can receive either kind.
int MapSocketErrno(int err) {
  switch (err) {
    case EAGAIN:
      return kSocketWouldBlock;
    case EADDRINUSE:
      return kSocketAddressInUse;
    case ECONNABORTED:
      return kSocketConnectionAborted;
    case ECONNRESET:
      return kSocketConnectionReset;
    case ECONNREFUSED:
      return kSocketConnectionRefused;
    case ENOTCONN:
      return kSocketNotConnected;
    case ETIMEDOUT:
      return kSocketTimedOut;
    default:
      return err;
  }
}

// Milliseconds left until the deadline, for poll: 0 when it has passed.
int MillisecondsLeft(SocketDeadline deadline) {
  // Rounding up matters: 0.3 ms left becomes 1, where truncation to 0 would make WaitFor spin
  // until the deadline.
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  if (left.count() <= 0) return 0;
  // The cap of one day, 86400000 ms, fits an int. WaitFor checks the clock after a poll time-out
  // and waits again, so later deadlines still hold.
  return static_cast<int>(std::min<std::chrono::milliseconds::rep>(left.count(), 24 * 3600 * 1000));
}

// Waits for events on fd until the deadline: 1 ready, 0 time-out, -1 error.
int WaitFor(int fd, short events, SocketDeadline deadline, int* error) {
  for (;;) {
    pollfd p{fd, events, 0};
    const int ready = ::poll(&p, 1, MillisecondsLeft(deadline));
    // Poll also counts error and hang-up conditions as ready; the caller's next socket call then
    // reports what happened.
    if (ready > 0) return 1;
    if (ready == 0) {
      if (std::chrono::steady_clock::now() < deadline) continue;  // woke a little early
      *error = kSocketTimedOut;
      return 0;
    }
    // The retry recomputes the time left, so repeated signals do not extend the deadline.
    if (errno == EINTR) continue;
    *error = MapSocketErrno(errno);
    return -1;
  }
}

int SetIntOption(int fd, int level, int name, int value) {
  return ::setsockopt(fd, level, name, &value, sizeof(value)) == 0 ? 0 : MapSocketErrno(errno);
}

}  // namespace

bool IsPeerGone(int error) {
  return error == kSocketConnectionReset || error == kSocketConnectionAborted || error == kSocketBrokenPipe;
}

TcpConnection TcpConnection::ConnectLoopback(std::uint16_t port, int* error) {
  UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP));
  if (!fd) {
    *error = MapSocketErrno(errno);
    return {};
  }
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // On failure the error is stored before the return destroys fd, since cleanup could change
  // errno.
  if (::connect(fd.Get(), reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0) {
    *error = MapSocketErrno(errno);
    return {};
  }
  *error = 0;
  return TcpConnection(std::move(fd));
}

// Returns the number of bytes received, 0 once the peer has closed its sending side, or -1 with
// error set. A deadline already past still polls once with no wait, so data that has arrived is
// delivered.
long TcpConnection::Receive(char* buffer, std::size_t size, SocketDeadline deadline, int* error) {
  if (!fd_) {
    *error = kSocketNotConnected;
    return -1;
  }
  for (;;) {
    if (WaitFor(fd_.Get(), POLLIN, deadline, error) <= 0) return -1;
    const long got = ReceiveAvailable(buffer, size, error);
    // Readiness is only a hint: if nothing can be read after all, the loop waits again under the
    // same deadline.
    if (got >= 0 || *error != kSocketWouldBlock) return got;
  }
}

long TcpConnection::ReceiveAvailable(char* buffer, std::size_t size, int* error) {
  if (!fd_) {
    *error = kSocketNotConnected;
    return -1;
  }
  for (;;) {
    // MSG_DONTWAIT makes just this call non-blocking and leaves the descriptor's mode alone.
    const ssize_t got = ::recv(fd_.Get(), buffer, size, MSG_DONTWAIT);
    if (got >= 0) {
      *error = 0;
      return static_cast<long>(got);
    }
    if (errno == EINTR) continue;
    *error = MapSocketErrno(errno);
    return -1;
  }
}

// Returns 0 only after all the data has been accepted by the kernel, which does not mean the peer
// has read it. After an error the caller cannot tell how much was sent.
int TcpConnection::SendAll(std::string_view data, SocketDeadline deadline) {
  if (!fd_) return kSocketNotConnected;
  while (!data.empty()) {
    // MSG_NOSIGNAL turns a write to a closed connection into an error instead of a SIGPIPE, whose
    // default action ends the process.
    const ssize_t sent = ::send(fd_.Get(), data.data(), data.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (sent >= 0) {
      // A send may take only part: if 600 of 1000 bytes go out, the next round offers the
      // remaining 400.
      data.remove_prefix(static_cast<std::size_t>(sent));
      continue;
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN) return MapSocketErrno(errno);
    int error = 0;
    // The deadline is consulted only when the send buffer is full.
    if (WaitFor(fd_.Get(), POLLOUT, deadline, &error) <= 0) return error;
  }
  return 0;
}

int TcpConnection::SetNoDelay(bool enabled) {
  if (!fd_) return kSocketNotConnected;
  return SetIntOption(fd_.Get(), IPPROTO_TCP, TCP_NODELAY, enabled ? 1 : 0);
}

// A silent peer is given up after about idle + interval * probes: 60 s, 10 s and 3 probes make
// about 90 s. The first failing option ends the sequence, leaving earlier ones set.
int TcpConnection::SetKeepAlive(std::chrono::seconds idle, std::chrono::seconds interval, int probes) {
  if (!fd_) return kSocketNotConnected;
  if (int rc = SetIntOption(fd_.Get(), SOL_SOCKET, SO_KEEPALIVE, 1); rc != 0) return rc;
  if (int rc = SetIntOption(fd_.Get(), IPPROTO_TCP, TCP_KEEPIDLE, static_cast<int>(idle.count())); rc != 0) return rc;
  if (int rc = SetIntOption(fd_.Get(), IPPROTO_TCP, TCP_KEEPINTVL, static_cast<int>(interval.count())); rc != 0) {
    return rc;
  }
  return SetIntOption(fd_.Get(), IPPROTO_TCP, TCP_KEEPCNT, probes);
}

std::string TcpConnection::PeerAddress() const {
  sockaddr_in address{};
  socklen_t length = sizeof(address);
  if (!fd_ || ::getpeername(fd_.Get(), reinterpret_cast<sockaddr*>(&address), &length) != 0 ||
      address.sin_family != AF_INET) {
    return {};
  }
  char text[INET_ADDRSTRLEN] = {};
  if (::inet_ntop(AF_INET, &address.sin_addr, text, sizeof(text)) == nullptr) return {};
  return text;
}

// The peer sees end of stream after the data already queued, while this side can go on receiving.
void TcpConnection::ShutdownWrite() const {
  if (fd_) ::shutdown(fd_.Get(), SHUT_WR);
}

// Ends both directions but keeps the descriptor open, so a thread blocked on it wakes and its
// number cannot be reused meanwhile.
void TcpConnection::Shutdown() const {
  if (fd_) ::shutdown(fd_.Get(), SHUT_RDWR);
}

TcpListener TcpListener::Listen(std::uint16_t port, ListenStage* stage, int* error) {
  TcpListener listener;
  // Reads errno, so it must run directly after the failing call.
  auto fail = [&](ListenStage failed) {
    *stage = failed;
    *error = MapSocketErrno(errno);
    return TcpListener();
  };
  UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP));
  if (!fd) return fail(ListenStage::kCreate);
  const int on = 1;
  // Has to precede bind to affect it.
  if (::setsockopt(fd.Get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on)) != 0) return fail(ListenStage::kOptions);
  const int flags = ::fcntl(fd.Get(), F_GETFL);
  // A client can vanish between poll and accept4; on a blocking socket Accept would then hang past
  // its timeout and miss a wake-up.
  if (flags < 0 || ::fcntl(fd.Get(), F_SETFL, flags | O_NONBLOCK) != 0) return fail(ListenStage::kNonBlocking);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd.Get(), reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0) {
    return fail(ListenStage::kBind);
  }
  if (::listen(fd.Get(), SOMAXCONN) != 0) return fail(ListenStage::kListen);
  socklen_t length = sizeof(address);
  // Reading the address back gives the real port when port 0 asked the kernel to choose one.
  if (::getsockname(fd.Get(), reinterpret_cast<sockaddr*>(&address), &length) != 0) return fail(ListenStage::kBind);
  UniqueFd wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!wake) return fail(ListenStage::kCreate);
  // The listener is filled only after every step has succeeded, so no half-open one is returned.
  listener.fd_ = std::move(fd);
  listener.wake_ = std::move(wake);
  listener.port_ = ntohs(address.sin_port);
  *stage = ListenStage::kNone;
  *error = 0;
  return listener;
}

TcpConnection TcpListener::Accept(std::chrono::milliseconds timeout, int* error) {
  if (!fd_) {
    *error = kSocketNotConnected;
    return {};
  }
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    pollfd p[2] = {{wake_.Get(), POLLIN, 0}, {fd_.Get(), POLLIN, 0}};
    // A negative timeout waits without limit; the deadline is then ignored.
    const int wait_ms = timeout.count() < 0 ? -1 : MillisecondsLeft(deadline);
    const int ready = ::poll(p, 2, wait_ms);
    if (ready < 0) {
      if (errno == EINTR) continue;
      *error = MapSocketErrno(errno);
      return {};
    }
    // The wake-up is checked before the socket and wins over a waiting client. The caller
    // recognises it by an empty connection with error 0. The eventfd is not drained here, so later
    // calls return the same way at once.
    if ((p[0].revents & POLLIN) != 0) {
      *error = 0;
      return {};
    }
    if (ready == 0) {
      *error = kSocketWouldBlock;
      return {};
    }
    // On Linux the accepted socket does not inherit O_NONBLOCK from the listener.
    const int client = ::accept4(fd_.Get(), nullptr, nullptr, SOCK_CLOEXEC);
    if (client >= 0) {
      *error = 0;
      return TcpConnection(UniqueFd(client));
    }
    if (errno == EINTR || errno == EAGAIN) continue;  // taken back by the peer meanwhile
    *error = MapSocketErrno(errno);
    return {};
  }
}

void TcpListener::Wake() {
  if (!wake_) return;
  // An eventfd write must supply an 8-byte integer, which is added to its counter.
  const std::uint64_t one = 1;
  (void)::write(wake_.Get(), &one, sizeof(one));
}

// Closing a descriptor does not reliably end a poll in another thread, so call Wake and let Accept
// return first.
void TcpListener::Close() {
  fd_.Reset();
  wake_.Reset();
  port_ = 0;
}

}  // namespace vantorix::platform
