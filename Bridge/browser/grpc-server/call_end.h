#pragma once
// Ending a server call at once with a status of the service's choosing, while
// a write of it may still be under way.
//
// A reactor's Finish queues the status behind the messages not yet sent, so
// a client that keeps its window shut holds it back for as long as it likes;
// TryCancel sends at once but always CANCELLED. This sends the status as the
// call's trailers at once, ahead of what the client has not taken (HTTP/2
// trailers are not flow-controlled), and drops the rest: the client reads
// what it already has, then the status. The write under way then completes
// failed; the reactor must still Finish, as every call must, and what it
// finishes with is not sent.

#include <grpcpp/support/status.h>

namespace grpc {
class ServerContextBase;
}

namespace vantorix::service {

// Thread-safe; context must belong to a call that has not yet finished.
void EndCallWithStatus(grpc::ServerContextBase& context, const grpc::Status& status);

}  // namespace vantorix::service
