#pragma once
// The process-wide holder of the service host's GrpcServer. Ownership is
// shared: every user (the watchdog, the HTTP bridge, shut-down) takes its own
// copy for the length of its call, so releasing the holder never destroys an
// object another thread is still using; the last copy destroys it.

#include <memory>

namespace vantorix::service {
class GrpcServer;
}

namespace Vantorix {

using GrpcServerPtr = std::shared_ptr<vantorix::service::GrpcServer>;

// A copy of what the holder has; null when there is no server.
GrpcServerPtr CurrentGrpcServer();
void StoreGrpcServer(GrpcServerPtr server);
// Empties the holder and returns what it had.
GrpcServerPtr TakeGrpcServer();

}  // namespace Vantorix
