#include "Bridge/browser/grpc-server/call_end.h"

#include <grpc/grpc.h>
#include <grpcpp/server_context.h>

namespace vantorix::service {

void EndCallWithStatus(grpc::ServerContextBase& context, const grpc::Status& status) {
  // The library's own TryCancel is this call with CANCELLED; the transport
  // turns a server-side cancellation that carries a status into trailers
  // with that status and message, followed by a reset of the stream.
  (void)grpc_call_cancel_with_status(context.c_call(), static_cast<grpc_status_code>(status.error_code()),
                                     status.error_message().c_str(), nullptr);
}

}  // namespace vantorix::service
