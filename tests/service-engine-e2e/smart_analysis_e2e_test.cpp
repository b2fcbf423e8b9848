// The SMART thread's readings reach the analysis engine in the real service:
// once per drive, after the engine's first learning phase.

#include <chrono>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sqlite3.h>

#include "service-engine-e2e/service_sandbox.h"

namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;
using vantorix::testing::ServiceSandbox;
using vantorix::testing::WaitUntil;

constexpr const char* kDriveRecord = "[CHE DEBUG] Disk / SMART values:";

bool Execute(const ServiceSandbox& sandbox, const std::string& sql) {
  sqlite3* db = nullptr;
  bool ok = sqlite3_open_v2(sandbox.Database().c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) == SQLITE_OK;
  if (ok) {
    sqlite3_busy_timeout(db, 5000);
    ok = sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr) == SQLITE_OK;
  }
  sqlite3_close(db);
  return ok;
}

void StopAndWait(ServiceSandbox& sandbox, int pid) {
  const auto stop = sandbox.Stop();
  EXPECT_EQ(stop.exit_code, 0) << stop.output;
  EXPECT_TRUE(ServiceSandbox::ProcessGone(pid, 60s));
}

TEST(SmartAnalysisE2E, ReadingsReachTheEngineOncePastItsFirstPhase) {
  ServiceSandbox sandbox(ServiceSandbox::Layout{});
  sandbox.AddConfig("LOG_LEVEL_CHE=TRACE\n");
  sandbox.SetSeam("VANTORIX_TEST_SMART_INTERVAL_MS", "1000");

  // A fresh engine is in its first phase: the readings are stored and handed
  // over, and the engine returns at once.
  int pid = sandbox.StartFromConsole();
  ASSERT_GT(pid, 0);
  // A reading handed over after the engine started counts.
  ASSERT_TRUE(WaitUntil(
      [&] {
        return vantorix::testing::InOrder(sandbox.Log("service_main"), {"[CHE] Learning phase: Initial Learning",
                                                                        "[SMART] Data sent to CHE for analysis"});
      },
      90s, 100ms))
      << sandbox.Log("service_main");
  StopAndWait(sandbox, pid);
  EXPECT_THAT(sandbox.Log("che_engine"), Not(HasSubstr(kDriveRecord)));

  // The stored progress says phase 1 (newer than the row the stop saved).
  ASSERT_TRUE(Execute(sandbox,
                      "INSERT OR REPLACE INTO che_learning_progress (phase_number, phase_name, samples_collected, "
                      "samples_required, updated_at, is_active) VALUES (1, 'Pattern Discovery', 600, 2000, "
                      "datetime('now', '+1 day'), 1)"));

  pid = sandbox.StartFromConsole();
  ASSERT_GT(pid, 0);
  EXPECT_TRUE(WaitUntil([&] { return sandbox.Log("che_engine").find(kDriveRecord) != std::string::npos; }, 90s, 100ms))
      << sandbox.Log("service_main") << sandbox.Log("che_engine");
  StopAndWait(sandbox, pid);
  const std::string che = sandbox.Log("che_engine");
  EXPECT_THAT(che, HasSubstr("  - Reallocated sectors: 0 (critical threshold: 50)"));
  EXPECT_THAT(che, HasSubstr("[CHE] Engine started in phase Pattern Discovery"));
}

}  // namespace
