#pragma once
// The service host's HTTP server: created and started by start-up on the
// interface folder it chooses and the first free port of its search, wired to
// the telemetry service, and stopped by shut-down after the gRPC server.

namespace Vantorix {

// Failures are logged; the service goes on without what failed (no port: no
// HTTP API; no complete interface folder: an HTTP server without bridge).
void StartHttpServerStep();
// Stops and releases the server. Never throws.
void StopHttpServerStep();

}  // namespace Vantorix
