#pragma once
// The service host's side of the HTTP bridge: the retrievers over the
// process-wide GrpcServer and the wiring step that hands them to the HTTP
// server.
//
// Every retriever takes its own copy of the GrpcServer from the holder for
// the length of its call, so shut-down may release the server while requests
// still run; once it is released they answer "gRPC server not available".

#include <memory>

namespace vantorix::service {
class GrpcBridge;
class HttpServer;
}  // namespace vantorix::service

namespace Vantorix {

// A bridge filled with the retrievers of a running service (grpc_present), or
// with the fixed "gRPC server unavailable" answers when the GrpcServer could
// not be created.
std::unique_ptr<vantorix::service::GrpcBridge> BuildHttpBridge(bool grpc_present);

// Builds the bridge for the current holder, hands it to the server, applies a
// view the server received before it had a bridge, and keeps the bridge until
// the process ends.
void WireHttpBridge(vantorix::service::HttpServer& server);

}  // namespace Vantorix
