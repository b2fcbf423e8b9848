#pragma once
// Seams for the end-to-end tests of the real executable. Each is read from
// the environment and honoured only under a platform root
// (VANTORIX_PLATFORM_ROOT), i.e. in a sandbox a test set up; an installed
// service ignores them.

#include <chrono>
#include <string>

namespace Vantorix {

// VANTORIX_TEST_SHUTDOWN_DELAY_MS: the shut-down sequence waits this long
// (at most 30000 ms) in the place of a slow subsystem shut-down; 0 otherwise.
std::chrono::milliseconds TestShutdownDelay();

// VANTORIX_TEST_SMART_INTERVAL_MS: the SMART worker's interval (at least
// 100 ms, at most the normal 300 s), so a test sees a collection within
// seconds; 0 (the normal interval) otherwise.
std::chrono::milliseconds TestSmartInterval();

// VANTORIX_TEST_SENSOR_GRACE_MS: the sensor-program watchdog's grace period
// (at least 200 ms, at most the normal 25 s), so a test sees the watchdog
// decide within seconds; 0 (the normal period) otherwise.
std::chrono::milliseconds TestSensorGracePeriod();

// VANTORIX_TEST_NO_GRPC_SERVER=1: start-up creates no gRPC server, as when
// its creation fails, so a test sees the HTTP API's answers without one.
bool TestWithoutGrpcServer();

// VANTORIX_TEST_FAULT: "null-read", "terminate" or "abort" makes start-up
// fail that way once logging is configured, so a test can see the crash
// records of the real process; empty otherwise.
std::string TestFault();
// Performs the fault TestFault() names; returns when there is none.
void RaiseTestFault();

}  // namespace Vantorix
