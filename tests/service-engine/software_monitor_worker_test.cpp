// The SOFTWARE_MONITOR worker's surroundings: a post-install proposal of the
// real software monitor reaches the analysis engine's proposal door intact.

#include "Core/service-engine/software_monitor_worker.h"

#include <atomic>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <vector>

#include <gtest/gtest.h>

#include "Core/che/che_engine.h"
#include "Core/database/db_schema.h"
#include "Core/system-monitoring/system_monitor_thread_safe.h"
#include "Platform/paths.h"
#include "support/facade_test.h"
#include "support/wait_until.h"

namespace Vantorix {
namespace {

namespace fs = std::filesystem;

class SoftwareMonitorWorkerTest : public Database::testing::FacadeTest {
 protected:
  void SetUp() override {
    FacadeTest::SetUp();
    sysroot_ = dir_.path() / "sys";
    fs::create_directories(sysroot_ / "var/lib/dpkg/info");
    // The system root is process-wide; TearDown sets it back to "/" so that later tests do not
    // read this sandbox.
    vantorix::platform::SetSystemRoot(sysroot_);
    ASSERT_TRUE(db()->Initialize(DbFile()).success);
    ASSERT_TRUE(Database::DatabaseSchema::CreateAllTables());
  }
  void TearDown() override {
    vantorix::platform::SetSystemRoot("/");
    FacadeTest::TearDown();
  }
  // Opening the file empties it, so each call replaces the whole package list. The blank line ends
  // one package's entry, as dpkg's format requires.
  void WriteStatus(const std::vector<std::string>& names) {
    std::ofstream out(sysroot_ / "var/lib/dpkg/status");
    for (const auto& name : names) {
      out << "Package: " << name << "\nStatus: install ok installed\nInstalled-Size: 2048\n"
          << "Maintainer: Team <team@example.org>\nArchitecture: amd64\nVersion: 1.0\n\n";
    }
  }

  fs::path sysroot_;
  ManualClock clock_{Clock::WallTime(std::chrono::seconds(1700000000))};
};

TEST_F(SoftwareMonitorWorkerTest, PostInstallProposalReachesTheEngineIntact) {
  const auto engine = CHE::CHEEngine::CreateForTesting(clock_);
  engine->SetDecisionPipelineEnabledForTesting(false);
  std::mutex mutex;
  std::vector<CHE::ProposedEvent> seen;  // guarded by mutex
  std::vector<CHE::Decision> answers;    // guarded by mutex
  WorkerHooks hooks;
  hooks.clock = &clock_;
  // The engine is asked outside the lock. Both vectors are filled under one lock, so whoever finds
  // an event in seen finds its answer in answers as well.
  hooks.submit_proposal = [&](const CHE::ProposedEvent& event) {
    const CHE::Decision decision = engine->SubmitProposal(event);
    std::lock_guard lock(mutex);
    seen.push_back(event);
    answers.push_back(decision);
    return decision;
  };
  SystemMonitoring::SoftwareMonitorEnvironment environment = SoftwareMonitorEnvironmentFor(hooks);
  EXPECT_EQ(environment.clock, &clock_);
  // Atomic because the monitor may read the load on another thread while the test changes it.
  std::atomic<double> load{40.0};
  environment.memory_load_percent = [&] { return std::optional<double>(load.load()); };
  environment.post_install_wait = std::chrono::milliseconds(20);

  // "base" must be listed before the monitor starts, so that "heavy-tool" is the one change the
  // scan reports.
  WriteStatus({"base"});
  SystemMonitoring::SystemMonitorThreadSafe wrapper(db());
  // Declared after everything its callbacks and pointers refer to, so it is destroyed first.
  SystemMonitoring::SoftwareMonitor monitor(&wrapper, std::move(environment));
  monitor.Start();
  WriteStatus({"base", "heavy-tool"});
  // Changed after the start and before the scan, so 40 is the load before the install and 80 the
  // load after it.
  load = 80.0;  // a drop of 30 points or more: severity 2
  // The next scan is due, and the engine's warm-up is over, so the engine
  // answers from the proposal itself.
  clock_.Advance(std::chrono::seconds(391));
  ASSERT_EQ(monitor.CheckForChanges().size(), 1u);
  // The proposal can come later than the scan that found the package, so the test polls for it for
  // up to 30 s.
  ASSERT_TRUE(vantorix::testing::WaitUntil(
      [&] {
        std::lock_guard lock(mutex);
        return !seen.empty();
      },
      std::chrono::seconds(30)));
  // Stopped before the count is checked, so that a second proposal cannot arrive between the
  // checks.
  monitor.Stop();

  std::lock_guard lock(mutex);
  ASSERT_EQ(seen.size(), 1u);
  const CHE::ProposedEvent& e = seen[0];
  EXPECT_EQ(e.kind, "degradation");
  // The key does not contain the event's kind, which is why the kind has its own check.
  EXPECT_EQ(CHE::MakeDecisionKey(e), "System:heavy-tool:perf_index_drop");
  EXPECT_EQ(e.severity, 2);
  EXPECT_EQ(e.ttl_s, 86400);
  EXPECT_EQ(e.units, "%");
  EXPECT_DOUBLE_EQ(e.reference, 15.0);
  EXPECT_DOUBLE_EQ(e.confidence, 0.7);
  EXPECT_EQ(e.source, "SoftwareMonitor");
  ASSERT_EQ(e.reason_codes.size(), 2u);
  EXPECT_EQ(e.reason_codes[0], "software_install");
  EXPECT_TRUE(answers[0].approved);
  EXPECT_EQ(answers[0].tier, CHE::DecisionTier::alarm);
}

}  // namespace
}  // namespace Vantorix
