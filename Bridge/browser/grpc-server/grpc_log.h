#pragma once
// gRPC's own messages (a failed accept, a port it cannot bind, transport
// trouble) into the service's log: category GRPC_SERVER, tagged "[gRPC]",
// with gRPC's source file and line in the text. Without this they go to a
// standard error nobody reads. gRPC's verbosity (GRPC_VERBOSITY, ERROR by
// default) still decides what it hands over.

namespace vantorix::service {

// Idempotent; call before the first server or channel is created.
void RouteGrpcLogToLogger();

}  // namespace vantorix::service
