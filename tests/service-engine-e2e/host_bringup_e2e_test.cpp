// The real service's bring-up and shut-down of its subsystems.

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>

#include <gmock/gmock.h>
#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include "proto/hardware_service.grpc.pb.h"
#include "service-engine-e2e/service_sandbox.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::HasSubstr;
using vantorix::testing::InOrder;
using vantorix::testing::ServiceSandbox;
using vantorix::testing::WaitUntil;

// Whether the process ignores the signal, from the SigIgn mask of its status.
bool IgnoresSignal(int pid, int signal_number) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("SigIgn:", 0) == 0) {
      const std::uint64_t mask = std::stoull(line.substr(7), nullptr, 16);
      return (mask >> (signal_number - 1)) & 1;
    }
  }
  return false;
}

TEST(HostBringUp, DatabaseHoldsIdentitySessionAndSmartRowsAndAStopEndsTheSessionNormally) {
  ServiceSandbox sandbox(ServiceSandbox::Layout{});
  sandbox.SetSeam("VANTORIX_TEST_SMART_INTERVAL_MS", "2000");
  const int pid = sandbox.StartFromConsole();
  ASSERT_GT(pid, 0);

  EXPECT_TRUE(WaitUntil(
      [&] {
        return sandbox.QueryInt("SELECT COUNT(*) FROM machine_identity") == 1 &&
               sandbox.QueryInt("SELECT COUNT(*) FROM machine_sessions WHERE is_active = 1") == 1 &&
               sandbox.QueryInt("SELECT COUNT(*) FROM smart_data") >= 1;
      },
      30s, 200ms))
      << sandbox.Log("service_main");
  const long long session = sandbox.QueryInt("SELECT MAX(session_id) FROM machine_sessions");
  // A peer that goes away mid-write (a browser tab, a pipe reader) must not end the service.
  EXPECT_TRUE(IgnoresSignal(pid, SIGPIPE));

  auto stop = sandbox.Stop();
  EXPECT_EQ(stop.exit_code, 0) << stop.output;
  EXPECT_TRUE(ServiceSandbox::ProcessGone(pid, 20s));

  const std::string log = sandbox.Log("service_main");
  EXPECT_TRUE(InOrder(log, {"Initializing SQLite database...", "Database initialized successfully.",
                            "Database tables created successfully.", "Started machine session tracking",
                            "Service is running. Press Ctrl+C to stop.", "[SMART] Successfully stored 1 disk records",
                            "StopServices requested; beginning shutdown sequence...", "Database shutdown complete.",
                            "StopServices completed."}));
  // The workers start concurrently: each logged its start, in any order.
  for (const char* started : {"[SMART] Thread started", "[BASELINE] Thread started", "[DB_CLEANUP] Thread started",
                              "[AGGREGATION] Data aggregation thread started", "[ALERT] Thread started",
                              "[SOFTWARE_MONITOR] Monitoring started"}) {
    EXPECT_TRUE(InOrder(log, {"Service is running.", started, "StopServices requested"})) << started;
  }
  EXPECT_THAT(log, HasSubstr("[SOFTWARE_MONITOR] Monitoring stopped cleanly"));
  EXPECT_THAT(log, ::testing::Not(HasSubstr("did not drain")));

  // The session's end was queued last and still reached the file; the WAL
  // was checkpointed into it.
  EXPECT_EQ(sandbox.QueryInt("SELECT COUNT(*) FROM machine_sessions WHERE session_id = " + std::to_string(session) +
                             " AND termination_type = 'NORMAL' AND is_active = 0 AND end_time IS NOT NULL"),
            1);
  EXPECT_GE(sandbox.QueryInt("SELECT COUNT(*) FROM smart_data"), 1);
  const fs::path wal = sandbox.Database().string() + "-wal";
  EXPECT_TRUE(!fs::exists(wal) || fs::file_size(wal) == 0);
}

TEST(HostBringUp, AStopAtOnceAfterRunningStillRunsTheWholeShutdown) {
  ServiceSandbox sandbox(ServiceSandbox::Layout{});
  for (int run = 1; run <= 5; ++run) {
    const int pid = sandbox.StartFromConsole();
    ASSERT_GT(pid, 0);
    ASSERT_EQ(::kill(pid, SIGTERM), 0);
    ASSERT_TRUE(ServiceSandbox::ProcessGone(pid, 20s)) << "run " << run;
    // Each run's session was ended as a normal stop, and the log was
    // checkpointed into the file.
    EXPECT_EQ(sandbox.QueryInt("SELECT COUNT(*) FROM machine_sessions"), run);
    EXPECT_EQ(sandbox.QueryInt("SELECT COUNT(*) FROM machine_sessions WHERE termination_type = 'NORMAL' AND "
                               "is_active = 0"),
              run)
        << "run " << run;
    const fs::path wal = sandbox.Database().string() + "-wal";
    EXPECT_TRUE(!fs::exists(wal) || fs::file_size(wal) == 0) << "run " << run;
  }
}

// One snapshot of the telemetry stream from a real client, or an error text.
bool ReadOneSnapshot(vantorix::TelemetrySnapshot* snapshot, std::string* error) {
  auto channel = grpc::CreateChannel("127.0.0.1:50051", grpc::InsecureChannelCredentials());
  auto stub = vantorix::HardwareMonitorService::NewStub(channel);
  grpc::ClientContext context;
  context.set_deadline(std::chrono::system_clock::now() + 10s);
  vantorix::StreamTelemetryRequest request;
  request.set_interval_ms(500);
  auto reader = stub->StreamTelemetry(&context, request);
  const bool read = reader->Read(snapshot);
  context.TryCancel();
  const grpc::Status status = reader->Finish();
  if (!read) *error = status.error_message();
  return read;
}

// The sensor program's grace period in these tests (25 s in a real installation).
constexpr auto kGrace = 5s;

TEST(HostBringUp, AGrpcClientGetsTelemetryAndTheServiceOutlivesTheSensorGracePeriod) {
  ServiceSandbox sandbox(ServiceSandbox::Layout{});
  sandbox.SetSeam("VANTORIX_TEST_SENSOR_GRACE_MS", std::to_string(std::chrono::milliseconds(kGrace).count()));
  const auto started = std::chrono::steady_clock::now();
  const int pid = sandbox.StartFromConsole();
  ASSERT_GT(pid, 0);

  vantorix::TelemetrySnapshot snapshot;
  std::string error;
  EXPECT_TRUE(WaitUntil([&] { return ReadOneSnapshot(&snapshot, &error); }, 30s, 200ms)) << error << "\n"
                                                                                         << sandbox.Log("grpc_server");
  EXPECT_GT(snapshot.timestamp().seconds(), 0);
  EXPECT_FALSE(snapshot.cpu().core_usages().empty());

  // This machine has no hwmon: the sensor program answers with no sensors,
  // which still counts as available, so the watchdog leaves the service be
  // through the grace period and after it.
  const auto watched =
      std::chrono::duration_cast<std::chrono::milliseconds>(started + kGrace + 3s - std::chrono::steady_clock::now());
  EXPECT_FALSE(ServiceSandbox::ProcessGone(pid, std::max(watched, std::chrono::milliseconds(3000))));
  EXPECT_THAT(sandbox.Log("service_main"), ::testing::Not(HasSubstr("[LHM] Not available")));

  auto stop = sandbox.Stop();
  EXPECT_EQ(stop.exit_code, 0) << stop.output;
  EXPECT_TRUE(ServiceSandbox::ProcessGone(pid, 20s));
  // The gRPC server starts on its own thread, so its first line and the main
  // thread's "Service is running." may come in either order.
  EXPECT_THAT(sandbox.Log("service_main"), HasSubstr("Service is running."));
  EXPECT_TRUE(InOrder(
      sandbox.Log("service_main"),
      {"Starting gRPC server on localhost:50051...", "StopServices requested; beginning shutdown sequence...",
       "Stopping gRPC server...", "gRPC server stopped", "Database shutdown complete.", "StopServices completed."}));
}

TEST(HostBringUp, WithoutItsSensorProgramTheServiceStopsItselfOnceAfterTheGracePeriod) {
  ServiceSandbox::Layout layout;
  layout.sensor_program = false;
  ServiceSandbox sandbox(layout);
  sandbox.SetSeam("VANTORIX_TEST_SENSOR_GRACE_MS", std::to_string(std::chrono::milliseconds(kGrace).count()));
  const auto started = std::chrono::steady_clock::now();
  const int pid = sandbox.StartFromConsole();
  ASSERT_GT(pid, 0);

  EXPECT_TRUE(ServiceSandbox::ProcessGone(pid, kGrace + 20s));
  const auto lived = std::chrono::steady_clock::now() - started;
  EXPECT_GE(lived, kGrace);
  EXPECT_LT(lived, kGrace + 20s);

  const std::string log = sandbox.Log("service_main");
  const std::string message = "[LHM] Not available after startup grace period; stopping to enforce coupling.";
  EXPECT_THAT(log, HasSubstr(message));
  EXPECT_EQ(log.find(message), log.rfind(message));
  EXPECT_TRUE(
      InOrder(log, {message, "StopServices requested", "Database shutdown complete.", "StopServices completed."}));
  const std::string engine = sandbox.Log("service_engine");
  EXPECT_EQ(engine.find("Internal stop request received"), engine.rfind("Internal stop request received"));
  vantorix::platform::ServiceStatusProcess status;
  ASSERT_EQ(vantorix::platform::QueryServiceStatus(vantorix::testing::kServiceName, &status),
            vantorix::platform::kErrorSuccess);
  EXPECT_EQ(status.status.current_state, vantorix::platform::kServiceStopped);
}

}  // namespace
