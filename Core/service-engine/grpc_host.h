#pragma once
// The service host's gRPC server: created by start-up and started on a thread
// of its own (the start thread ends once GrpcServer::Start has returned), and
// stopped by shut-down after that thread has been joined, so Stop never runs
// while Start is still under way.

namespace Vantorix {

// Creates the server, stores it in the holder and starts the start thread.
// Failures are logged; the service goes on without a gRPC server.
void StartGrpcServerStep();
// Joins the start thread, then stops and releases the server. Never throws.
void StopGrpcServerStep();
// The sensor program's availability as the server reports it; false while
// there is no server.
bool SensorProgramAvailable();

}  // namespace Vantorix
