/*
 * Exchanges whole messages between local processes over Unix sockets of type SOCK_SEQPACKET, which
 * keep message boundaries, so no length prefix is needed. MessageListener binds a path in a folder
 * that group and others cannot write to and hands out a MessageSocket per accepted client; the
 * client side gets its own from Connect(). Failures come back as codes: MapErrno() turns common
 * errno values into the platform's constants and passes the rest through. Each object owns one
 * descriptor, with -1 for closed, and a move transfers it.
 */
#include "Platform/local_socket.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>

namespace vantorix::platform {
namespace {

// Refuses a path that does not fit rather than cutting it: sun_path has 108 bytes on Linux, so
// with the terminating zero 107 is the longest length accepted.
bool MakeAddress(const std::filesystem::path& path, sockaddr_un* address) {
  const std::string text = path.string();
  if (text.empty() || text.size() >= sizeof(address->sun_path)) return false;
  std::memset(address, 0, sizeof(*address));
  address->sun_family = AF_UNIX;
  std::memcpy(address->sun_path, text.c_str(), text.size() + 1);
  return true;
}

// ECONNREFUSED means that a socket file exists but nobody listens behind it. It counts as not
// found, like ENOENT, and Listen() relies on this to recognise a stale file.
int MapErrno(int err) {
  switch (err) {
    case ENOENT:
    case ECONNREFUSED:
      return kErrorFileNotFound;
    case EPIPE:
    case ECONNRESET:
      return kErrorBrokenPipe;
    case ENOTCONN:
    case EBADF:
      return kErrorPipeNotConnected;
    case EACCES:
    case EPERM:
      return kErrorAccessDenied;
    default:
      return err;
  }
}

}  // namespace

bool FitsSocketAddress(const std::filesystem::path& path) {
  sockaddr_un address{};
  return MakeAddress(path, &address);
}

MessageSocket& MessageSocket::operator=(MessageSocket&& other) noexcept {
  if (this != &other) {
    // Releases the descriptor held so far, which would leak if it were overwritten.
    Close();
    fd_ = other.fd_;
    other.fd_ = -1;
  }
  return *this;
}

void MessageSocket::Close() {
  if (fd_ >= 0) {
    ::close(fd_);
    fd_ = -1;
  }
}

MessageSocket MessageSocket::Connect(const std::filesystem::path& path, int* error) {
  sockaddr_un address{};
  if (!MakeAddress(path, &address)) {
    *error = kErrorFileNotFound;
    return {};
  }
  const int fd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    *error = MapErrno(errno);
    return {};
  }
  MessageSocket socket(fd);
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0) {
    *error = MapErrno(errno);
    return {};
  }
  *error = 0;
  return socket;
}

int MessageSocket::Send(std::string_view message) {
  if (fd_ < 0) return kErrorPipeNotConnected;
  for (;;) {
    // MSG_NOSIGNAL keeps a vanished peer from killing the process with SIGPIPE; the call fails
    // with EPIPE instead, reported as kErrorBrokenPipe.
    const ssize_t sent = ::send(fd_, message.data(), message.size(), MSG_NOSIGNAL);
    if (sent >= 0) return static_cast<std::size_t>(sent) == message.size() ? 0 : EMSGSIZE;
    if (errno == EINTR) continue;
    return MapErrno(errno);
  }
}

// Waits for one message and returns it whole, with *error set to 0. A message above max_bytes is
// discarded and reported as EMSGSIZE, so the next call starts at the message after it.
std::string MessageSocket::Receive(std::chrono::milliseconds timeout, std::size_t max_bytes, int* error) {
  if (fd_ < 0) {
    *error = kErrorPipeNotConnected;
    return {};
  }
  // A fixed end time keeps the retries below from stretching the wait.
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    // Past the deadline poll still runs once with 0, which picks up a message that is already
    // there.
    if (left.count() < 0) left = std::chrono::milliseconds(0);
    pollfd p{fd_, POLLIN, 0};
    const int ready = ::poll(&p, 1, static_cast<int>(left.count()));
    if (ready < 0) {
      if (errno == EINTR) continue;
      *error = MapErrno(errno);
      return {};
    }
    if (ready == 0) {
      *error = kErrorTimeout;
      return {};
    }
    // MSG_TRUNC with MSG_PEEK reports the whole message's length.
    char probe = 0;
    // The peek leaves the message queued, so a one-byte buffer is enough to learn its size.
    // MSG_DONTWAIT sends the loop back to poll, and so to the deadline, if the message is no
    // longer there.
    const ssize_t length = ::recv(fd_, &probe, 1, MSG_PEEK | MSG_TRUNC | MSG_DONTWAIT);
    if (length < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      *error = MapErrno(errno);
      return {};
    }
    if (length == 0) {
      // The peer closed its end (our protocol never sends empty messages).
      *error = kErrorBrokenPipe;
      return {};
    }
    // Reading a single byte of a sequenced packet throws the rest of it away.
    if (static_cast<std::size_t>(length) > max_bytes) {
      ::recv(fd_, &probe, 1, MSG_DONTWAIT);  // drop it
      *error = EMSGSIZE;
      return {};
    }
    std::string message(static_cast<std::size_t>(length), '\0');
    const ssize_t got = ::recv(fd_, message.data(), message.size(), MSG_DONTWAIT);
    if (got < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      *error = MapErrno(errno);
      return {};
    }
    message.resize(static_cast<std::size_t>(got));
    *error = 0;
    return message;
  }
}

// The kernel recorded these identifiers when the connection was set up; they do not come from data
// the peer sends.
std::optional<PeerCredentials> MessageSocket::Peer() const {
  if (fd_ < 0) return std::nullopt;
  ucred cred{};
  socklen_t size = sizeof(cred);
  if (::getsockopt(fd_, SOL_SOCKET, SO_PEERCRED, &cred, &size) != 0) return std::nullopt;
  return PeerCredentials{cred.pid, cred.uid, cred.gid};
}

void MessageSocket::SetSendBufferBytes(int bytes) {
  if (fd_ >= 0) ::setsockopt(fd_, SOL_SOCKET, SO_SNDBUF, &bytes, sizeof(bytes));
}

MessageListener& MessageListener::operator=(MessageListener&& other) noexcept {
  if (this != &other) {
    // Also removes the socket file of the old listener. Setting other.fd_ to -1 below keeps the
    // other object's Close() from deleting the file that now belongs here.
    Close();
    fd_ = other.fd_;
    path_ = std::move(other.path_);
    other.fd_ = -1;
  }
  return *this;
}

// On failure *error holds the reason and the returned listener has no descriptor. The folder is
// checked before anything is bound in it.
MessageListener MessageListener::Listen(const std::filesystem::path& path, int* error) {
  MessageListener listener;
  sockaddr_un address{};
  if (!MakeAddress(path, &address)) {
    *error = ENAMETOOLONG;
    return listener;
  }
  const auto folder = path.parent_path();
  std::error_code ec;
  // Only a folder created here gets its mode set, as create_directories leaves the mode to the
  // umask; an existing one is judged by the checks below.
  if (!std::filesystem::exists(folder, ec)) {
    std::filesystem::create_directories(folder, ec);
    ::chmod(folder.c_str(), 0700);
  }
  struct stat info {};
  // lstat does not follow links, so a symbolic link in the folder's place is refused.
  if (::lstat(folder.c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) {
    *error = ENOTDIR;
    return listener;
  }
  // Whoever can write to the folder can replace the socket file. Mode 0755 passes and 0775 does
  // not, and the owner must be root or the effective user.
  if ((info.st_mode & (S_IWGRP | S_IWOTH)) != 0 || (info.st_uid != 0 && info.st_uid != ::geteuid())) {
    *error = kErrorAccessDenied;
    return listener;
  }
  const int fd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) {
    *error = errno;
    return listener;
  }
  // The folder is ours alone (0700), so the socket is unreachable for others
  // even before its own mode is narrowed below. The mode set on the socket
  // before bind() is the one its file is created with, so the file never
  // shows a wider mode; the chmod after it covers kernels that ignore it.
  ::fchmod(fd, 0600);
  int rc = ::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address));
  // This error only says that the file exists. A trial connection tells a live listener from a
  // leftover: only a refused or missing one leads to the unlink and a second bind.
  if (rc != 0 && errno == EADDRINUSE) {
    int probe_error = 0;
    MessageSocket probe = MessageSocket::Connect(path, &probe_error);
    if (!probe.IsOpen() && probe_error == kErrorFileNotFound) {
      ::unlink(path.c_str());  // stale file of a program that is gone
      rc = ::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address));
    } else {
      // The trial connection may have changed errno, which is saved just below.
      errno = EADDRINUSE;
    }
  }
  const int bind_errno = errno;
  if (rc != 0 || ::listen(fd, 8) != 0) {
    *error = rc != 0 ? bind_errno : errno;
    ::close(fd);
    return listener;
  }
  ::chmod(path.c_str(), 0600);
  listener.fd_ = fd;
  listener.path_ = path;
  *error = 0;
  return listener;
}

// The listening socket is non-blocking, so without a waiting client this returns a closed socket
// at once. On Linux the accepted descriptor does not inherit that mode.
MessageSocket MessageListener::Accept() {
  if (fd_ < 0) return {};
  const int fd = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
  return fd >= 0 ? MessageSocket(fd) : MessageSocket();
}

void MessageListener::Close() {
  if (fd_ >= 0) {
    ::close(fd_);
    fd_ = -1;
    std::error_code ec;
    // The file outlives the descriptor and has to be removed separately. This runs only while fd_
    // was open, so a second Close() cannot delete a file that a later listener made at the same
    // path.
    if (!path_.empty()) std::filesystem::remove(path_, ec);
  }
}

}  // namespace vantorix::platform
