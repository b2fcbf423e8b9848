#pragma once
// TCP connections to 127.0.0.1 whose client end another local account
// opened: a child drops to the account (uid, the same gid, no supplementary
// groups), connects and hands the descriptors back over a socket pair, then
// exits. The kernel keeps the account that created a socket as its owner, so
// the service sees these connections as that account's, while the caller
// (root) drives them in-process: with a raw HTTP/2 client, or a gRPC channel
// made over the descriptor (grpc::CreateInsecureChannelFromFd).

#include <grp.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <vector>

#include "Platform/unique_fd.h"

namespace vantorix::testing {

// count connections to 127.0.0.1:port opened as uid; fewer (none) when the
// child could not drop to the account or connect.
inline std::vector<platform::UniqueFd> ConnectLoopbackAs(std::uint32_t uid, int port, int count) {
  std::vector<platform::UniqueFd> connections;
  int pair[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) return connections;
  const pid_t pid = ::fork();
  if (pid == 0) {
    // Only async-signal-safe calls in the child of a threaded process.
    ::close(pair[0]);
    if (::setgroups(0, nullptr) != 0 || ::setgid(uid) != 0 || ::setuid(uid) != 0) ::_exit(2);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    for (int i = 0; i < count; ++i) {
      const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
      if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) ::_exit(3);
      char byte = 0;
      iovec data{&byte, 1};
      alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
      msghdr message{};
      message.msg_iov = &data;
      message.msg_iovlen = 1;
      message.msg_control = control;
      message.msg_controllen = sizeof(control);
      cmsghdr* header = CMSG_FIRSTHDR(&message);
      header->cmsg_level = SOL_SOCKET;
      header->cmsg_type = SCM_RIGHTS;
      header->cmsg_len = CMSG_LEN(sizeof(int));
      std::memcpy(CMSG_DATA(header), &fd, sizeof(int));
      if (::sendmsg(pair[1], &message, MSG_NOSIGNAL) != 1) ::_exit(4);
      ::close(fd);
    }
    ::_exit(0);
  }
  ::close(pair[1]);
  platform::UniqueFd from_child(pair[0]);
  if (pid < 0) return connections;
  for (int i = 0; i < count; ++i) {
    char byte = 0;
    iovec data{&byte, 1};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
    msghdr message{};
    message.msg_iov = &data;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof(control);
    if (::recvmsg(from_child.Get(), &message, MSG_CMSG_CLOEXEC) != 1) break;
    cmsghdr* header = CMSG_FIRSTHDR(&message);
    if (header == nullptr || header->cmsg_type != SCM_RIGHTS) break;
    int fd = -1;
    std::memcpy(&fd, CMSG_DATA(header), sizeof(int));
    connections.emplace_back(fd);
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return connections;
}

}  // namespace vantorix::testing
