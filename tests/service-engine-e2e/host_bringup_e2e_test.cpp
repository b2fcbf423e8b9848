// The real service's bring-up and shut-down of its subsystems.

#include <chrono>
#include <filesystem>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "service-engine-e2e/service_sandbox.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::HasSubstr;
using vantorix::testing::InOrder;
using vantorix::testing::ServiceSandbox;

TEST(HostBringUp, DatabaseHoldsIdentitySessionAndSmartRowsAndAStopEndsTheSessionNormally) {
  ServiceSandbox sandbox(ServiceSandbox::Layout{});
  sandbox.SetSeam("VANTORIX_TEST_SMART_INTERVAL_MS", "2000");
  const int pid = sandbox.StartFromConsole();
  ASSERT_GT(pid, 0);

  EXPECT_TRUE(ServiceSandbox::WaitFor(
      [&] {
        return sandbox.QueryInt("SELECT COUNT(*) FROM machine_identity") == 1 &&
               sandbox.QueryInt("SELECT COUNT(*) FROM machine_sessions WHERE is_active = 1") == 1 &&
               sandbox.QueryInt("SELECT COUNT(*) FROM smart_data") >= 1;
      },
      30s))
      << sandbox.Log("service_main");
  const long long session = sandbox.QueryInt("SELECT MAX(session_id) FROM machine_sessions");

  auto stop = sandbox.Stop();
  EXPECT_EQ(stop.exit_code, 0) << stop.output;
  EXPECT_TRUE(ServiceSandbox::ProcessGone(pid, 20s));

  const std::string log = sandbox.Log("service_main");
  EXPECT_TRUE(InOrder(log, {"Initializing SQLite database...", "Database initialized successfully.",
                            "Database tables created successfully.", "Started machine session tracking",
                            "Service is running. Press Ctrl+C to stop.", "[SMART] Successfully stored 1 disk records",
                            "StopServices requested; beginning shutdown sequence...",
                            "Database shutdown complete.", "StopServices completed."}));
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

}  // namespace
