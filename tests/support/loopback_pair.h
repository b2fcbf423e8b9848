#pragma once
// A connected TCP pair over loopback, IPv4 or IPv6, with its listener: real
// sockets whose traffic the kernel counts, for tests of the socket monitors.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include "Platform/unique_fd.h"

namespace vantorix::testing {

struct LoopbackPair {
  platform::UniqueFd listener, client, server;
};

// False when the family has no loopback address here (IPv6 switched off) or a
// call fails; the pair is then partly filled and closes what it holds.
inline bool MakeLoopbackPair(int family, LoopbackPair& pair) {
  pair.listener.Reset(::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!pair.listener) return false;
  sockaddr_storage address{};
  socklen_t length = 0;
  if (family == AF_INET) {
    auto* a = reinterpret_cast<sockaddr_in*>(&address);
    a->sin_family = AF_INET;
    a->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    length = sizeof(*a);
  } else {
    auto* a = reinterpret_cast<sockaddr_in6*>(&address);
    a->sin6_family = AF_INET6;
    a->sin6_addr = in6addr_loopback;
    length = sizeof(*a);
  }
  if (::bind(pair.listener.Get(), reinterpret_cast<sockaddr*>(&address), length) != 0) return false;
  if (::listen(pair.listener.Get(), 4) != 0) return false;
  if (::getsockname(pair.listener.Get(), reinterpret_cast<sockaddr*>(&address), &length) != 0) return false;
  pair.client.Reset(::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (::connect(pair.client.Get(), reinterpret_cast<sockaddr*>(&address), length) != 0) return false;
  pair.server.Reset(::accept4(pair.listener.Get(), nullptr, nullptr, SOCK_CLOEXEC));
  return pair.server.Valid();
}

}  // namespace vantorix::testing
