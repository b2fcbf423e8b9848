#pragma once
// The connection a gRPC call came on, and the local account behind it.
//
// The connection gate hands every connection to the gRPC server as a
// descriptor, and the server names the peer of such a call "fd:" and that
// descriptor. While a handler of the call runs, the call holds its transport
// and the transport its descriptor, so the number names this call's
// connection for that time; from it the kernel tells the peer's address and
// port, and so the account that owns the client's end.

#include <cstdint>
#include <optional>

namespace grpc {
class ServerContextBase;
}

namespace vantorix::service {

// The server's descriptor of the call's connection; -1 when the call has
// none or its peer is named otherwise (such a call counts as unidentified).
int CallConnectionFd(const grpc::ServerContextBase& context);

// The account that owns the client's end of the call's connection; empty
// when it cannot be told.
std::optional<std::uint32_t> CallerAccount(const grpc::ServerContextBase& context);

}  // namespace vantorix::service
