/*
 * Parses the descriptor number out of a gRPC call's peer name and asks the platform layer who owns
 * the other end of that TCP connection. A peer name in another form gives -1, and then no owner is
 * looked up.
 */
#include "Bridge/browser/grpc-server/call_connection.h"

#include <charconv>
#include <string>
#include <string_view>

#include <grpcpp/grpcpp.h>

#include "Platform/socket_diag.h"

namespace vantorix::service {

int CallConnectionFd(const grpc::ServerContextBase& context) {
  constexpr std::string_view kPrefix = "fd:";
  const std::string peer = context.peer();
  if (peer.size() <= kPrefix.size() || peer.compare(0, kPrefix.size(), kPrefix) != 0) return -1;
  int fd = -1;
  const char* end = peer.data() + peer.size();
  const auto [at, error] = std::from_chars(peer.data() + kPrefix.size(), end, fd);
  // The number must fill the rest of the name: "fd:12" gives 12, "fd:12x" stops before the end and
  // "fd:-3" is negative, so both are refused.
  if (error != std::errc() || at != end || fd < 0) return -1;
  return fd;
}

std::optional<std::uint32_t> CallerAccount(const grpc::ServerContextBase& context) {
  const int fd = CallConnectionFd(context);
  if (fd < 0) return std::nullopt;
  return platform::TcpPeerOwner(fd);
}

}  // namespace vantorix::service
