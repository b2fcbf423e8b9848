#pragma once
// Message sockets between our own processes (in place of named pipes where
// one read must return one whole answer): AF_UNIX SOCK_SEQPACKET. Every send
// is one message and every receive returns exactly one message, whatever its
// size, so the protocol needs no framing.
//
// Errors come back as the codes the pipe logic expects: 0 success,
// kErrorFileNotFound (nobody listens), kErrorBrokenPipe (peer gone),
// kErrorPipeNotConnected (socket closed), kErrorTimeout, kErrorAccessDenied
// (peer check failed), or another errno value for anything else.
// Thread safety: one object is used by one thread at a time.

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace vantorix::platform {

inline constexpr int kErrorFileNotFound = 2;
inline constexpr int kErrorAccessDenied = 5;
inline constexpr int kErrorBrokenPipe = 109;
inline constexpr int kErrorTimeout = 121;
inline constexpr int kErrorPipeNotConnected = 233;

struct PeerCredentials {
  pid_t pid = 0;
  uid_t uid = 0;
  gid_t gid = 0;
};

// A Unix socket address holds at most 107 bytes of path; a longer path can
// neither be listened on nor connected to.
bool FitsSocketAddress(const std::filesystem::path& path);

class MessageSocket {
 public:
  MessageSocket() = default;
  explicit MessageSocket(int fd) : fd_(fd) {}
  ~MessageSocket() { Close(); }
  MessageSocket(MessageSocket&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  MessageSocket& operator=(MessageSocket&& other) noexcept;
  MessageSocket(const MessageSocket&) = delete;
  MessageSocket& operator=(const MessageSocket&) = delete;

  // Connects to a listening socket; *error gets the code (kErrorFileNotFound
  // when nothing listens there).
  static MessageSocket Connect(const std::filesystem::path& path, int* error);

  bool IsOpen() const { return fd_ >= 0; }
  int Fd() const { return fd_; }
  void Close();

  // One message; never raises SIGPIPE. Returns the error code.
  int Send(std::string_view message);
  // Waits at most timeout for one message and returns it whole (up to
  // max_bytes; a longer message is an error, EMSGSIZE). *error gets the code;
  // an orderly close by the peer is kErrorBrokenPipe.
  std::string Receive(std::chrono::milliseconds timeout, std::size_t max_bytes, int* error);
  std::optional<PeerCredentials> Peer() const;
  // Enlarges the kernel send buffer so one large answer fits in one message.
  void SetSendBufferBytes(int bytes);

 private:
  int fd_ = -1;
};

class MessageListener {
 public:
  MessageListener() = default;
  ~MessageListener() { Close(); }
  MessageListener(MessageListener&& other) noexcept : fd_(other.fd_), path_(std::move(other.path_)) { other.fd_ = -1; }
  MessageListener(const MessageListener&) = delete;
  MessageListener& operator=(const MessageListener&) = delete;
  MessageListener& operator=(MessageListener&& other) noexcept;

  // Creates the socket's folder (mode 0700) when missing, refuses a folder
  // that others may write, removes a stale socket file nobody listens on, and
  // binds with mode 0600. *error gets the code (EADDRINUSE when a live
  // listener holds the path).
  static MessageListener Listen(const std::filesystem::path& path, int* error);

  bool IsOpen() const { return fd_ >= 0; }
  int Fd() const { return fd_; }
  // Non-blocking accept; an empty socket when nobody waits.
  MessageSocket Accept();
  // Closes and removes the socket file.
  void Close();

 private:
  int fd_ = -1;
  std::filesystem::path path_;
};

}  // namespace vantorix::platform
