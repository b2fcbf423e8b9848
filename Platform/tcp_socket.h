#pragma once
// TCP sockets on the loopback address (in place of Winsock 2) for the local
// HTTP server.
//
// Every descriptor is close-on-exec, so no child program inherits a listener
// or a client connection, and no send ever raises SIGPIPE. Every wait is
// bounded: Accept returns on a pending connection, on Wake() or at its time
// limit; Receive and SendAll take a deadline.
//
// Errors come back as the Winsock codes the HTTP logic expects: 0 success,
// kSocketWouldBlock, kSocketTimedOut, kSocketConnectionReset,
// kSocketConnectionAborted, kSocketAddressInUse, kSocketNotConnected, or the
// errno value for anything else (EPIPE among them: Winsock has no broken-pipe
// code; IsPeerGone covers all three ways a peer disappears).
//
// Thread safety: a TcpListener is used by one thread, except Wake(), which any
// thread may call. A TcpConnection's descriptor stays the same while the
// object lives, so Shutdown and ShutdownWrite may be called from any thread
// while another receives or sends on it (that wakes the other thread at
// once); Receive and SendAll are for one thread at a time. The descriptor is
// closed only when the object goes, so a number another thread still holds is
// never reused under it.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "Platform/unique_fd.h"

namespace vantorix::platform {

inline constexpr int kSocketWouldBlock = 10035;         // WSAEWOULDBLOCK
inline constexpr int kSocketAddressInUse = 10048;       // WSAEADDRINUSE
inline constexpr int kSocketConnectionAborted = 10053;  // WSAECONNABORTED
inline constexpr int kSocketConnectionReset = 10054;    // WSAECONNRESET
inline constexpr int kSocketNotConnected = 10057;       // WSAENOTCONN
inline constexpr int kSocketTimedOut = 10060;           // WSAETIMEDOUT
inline constexpr int kSocketConnectionRefused = 10061;  // WSAECONNREFUSED
inline constexpr int kSocketBrokenPipe = 32;            // EPIPE

// True for the codes that mean the peer has gone: reset, aborted, broken pipe.
bool IsPeerGone(int error);

using SocketDeadline = std::chrono::steady_clock::time_point;

class TcpConnection {
 public:
  TcpConnection() = default;
  explicit TcpConnection(UniqueFd fd) : fd_(std::move(fd)) {}
  TcpConnection(TcpConnection&&) noexcept = default;
  TcpConnection& operator=(TcpConnection&&) noexcept = default;
  TcpConnection(const TcpConnection&) = delete;
  TcpConnection& operator=(const TcpConnection&) = delete;

  // A client connection to 127.0.0.1:port (tests and benchmarks); empty on
  // failure, *error then holds the code.
  static TcpConnection ConnectLoopback(std::uint16_t port, int* error);

  bool IsOpen() const { return fd_.Valid(); }
  int Fd() const { return fd_.Get(); }

  // Waits until the deadline for data and reads at most size bytes: the count
  // read (> 0), 0 when the peer has closed its side, -1 with *error set
  // (kSocketTimedOut at the deadline).
  long Receive(char* buffer, std::size_t size, SocketDeadline deadline, int* error);
  // Reads what has already arrived, without waiting: the count, 0 at the
  // peer's close, -1 with *error (kSocketWouldBlock when nothing is there).
  long ReceiveAvailable(char* buffer, std::size_t size, int* error);
  // Sends every byte before the deadline; the error code (kSocketTimedOut when
  // the peer did not take the rest in time; the bytes sent so far are gone).
  int SendAll(std::string_view data, SocketDeadline deadline);

  // Socket options; each returns the error code.
  int SetNoDelay(bool enabled);
  int SetKeepAlive(std::chrono::seconds idle, std::chrono::seconds interval, int probes);

  // The peer's IPv4 address in dotted form ("127.0.0.1"); empty when unknown.
  std::string PeerAddress() const;

  // Ends sending (the peer reads the end of the stream after the data sent).
  void ShutdownWrite() const;
  // Ends both directions; a Receive or SendAll waiting on another thread returns.
  void Shutdown() const;

 private:
  UniqueFd fd_;
};

// Where Listen failed, for the caller's message.
enum class ListenStage { kNone, kCreate, kOptions, kNonBlocking, kBind, kListen };

class TcpListener {
 public:
  TcpListener() = default;
  TcpListener(TcpListener&&) noexcept = default;
  TcpListener& operator=(TcpListener&&) noexcept = default;
  TcpListener(const TcpListener&) = delete;
  TcpListener& operator=(const TcpListener&) = delete;

  // Listens on 127.0.0.1:port (0: a free port, see Port()) with SO_REUSEADDR,
  // non-blocking, with the system's largest backlog. On failure the listener
  // is empty, *stage says which step failed and *error holds its code
  // (kSocketAddressInUse when another socket holds the port).
  static TcpListener Listen(std::uint16_t port, ListenStage* stage, int* error);

  bool IsOpen() const { return fd_.Valid(); }
  // The bound port; 0 when not listening.
  std::uint16_t Port() const { return port_; }

  // Waits at most timeout (negative: no limit) for a connection. Returns it in
  // blocking mode; otherwise an empty connection and *error: 0 when woken by
  // Wake(), kSocketWouldBlock at the time limit, or the accept error (EMFILE
  // when out of descriptors: the connection stays queued).
  TcpConnection Accept(std::chrono::milliseconds timeout, int* error);
  // Makes the waiting Accept, and every later one, return at once (for stop).
  void Wake();
  void Close();

 private:
  UniqueFd fd_;
  UniqueFd wake_;  // eventfd: readable once Wake() was called
  std::uint16_t port_ = 0;
};

// Closes connections after their last answer without resetting them. Closing
// a socket whose peer has sent bytes not yet read makes the kernel send a
// reset, and the peer may then drop the answer it has not read yet; so each
// connection handed over has its sending side shut, and whatever the peer
// still sends is read and dropped until the peer closes or the linger time
// passes. One thread serves them all; beyond max_connections a connection is
// closed at once. Thread-safe.
class LingeringCloser {
 public:
  LingeringCloser(std::size_t max_connections, std::chrono::milliseconds linger);
  ~LingeringCloser();
  LingeringCloser(const LingeringCloser&) = delete;
  LingeringCloser& operator=(const LingeringCloser&) = delete;

  void Close(std::shared_ptr<TcpConnection> connection);
  // Connections still lingering.
  std::size_t Pending() const;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace vantorix::platform
