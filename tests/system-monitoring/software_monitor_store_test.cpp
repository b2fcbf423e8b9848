// The software monitor against a real SQLite database through the database
// facade and a fixture package database.

#include <unistd.h>

#include <atomic>
#include <fstream>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "Core/database/db_operations_handler.h"
#include "Core/database/db_schema.h"
#include "Core/database/db_write_queue.h"
#include "Core/shared-utils/config_manager.h"
#include "Core/shared-utils/service_config.h"
#include "Core/system-monitoring/software_monitor.h"
#include "Core/system-monitoring/system_monitor_thread_safe.h"
#include "Platform/paths.h"
#include "support/wait_until.h"

namespace Vantorix::SystemMonitoring {
namespace {

namespace fs = std::filesystem;
using Database::DbOperationsHandler;
using Database::DbRows;

// Each test writes a dpkg status file, runs a monitor under a manual clock, then reads back the
// rows that reached the tables. One database and one folder serve the whole suite, and SetUp
// empties the two tables the monitor fills, so a test starts without stored history. The monitor's
// saves are queued for a writer, so tests call Flush before they query. Proposals and memory load
// pass through fixture members instead, which the environment's callbacks reach from the monitor's
// side.
class StoreFixture : public ::testing::Test {
 protected:
  // Runs once for the suite. The process id in the folder name keeps test programs running at the
  // same time out of each other's database.
  static void SetUpTestSuite() {
    folder_ = fs::temp_directory_path() / ("vantorix-software-" + std::to_string(::getpid()));
    fs::create_directories(folder_ / "sys/var/lib/dpkg/info");
    Database::DbWriteQueue::GetInstance()->SetStartDelay(std::chrono::milliseconds(0));
    ASSERT_TRUE(Db()->Initialize((folder_ / "vantorix.db").string()).success);
    ASSERT_TRUE(Database::DatabaseSchema::CreateAllTables());
  }
  // The database is shut down before the folder goes, because vantorix.db lies inside it.
  static void TearDownTestSuite() {
    Db()->Shutdown();
    fs::remove_all(folder_);
  }
  // Only rows are cleared here. Tables or triggers a test adds stay in the shared database until
  // that test drops them.
  void SetUp() override {
    vantorix::platform::SetSystemRoot(folder_ / "sys");
    ASSERT_TRUE(Db()->ExecuteSQL("DELETE FROM software_changes").success);
    ASSERT_TRUE(Db()->ExecuteSQL("DELETE FROM performance_degradation_events").success);
  }
  // Goes back to "/" rather than to whatever root was set before SetUp.
  void TearDown() override { vantorix::platform::SetSystemRoot("/"); }

  static DbOperationsHandler* Db() { return DbOperationsHandler::GetInstance(); }
  // A deferred foreign key that an inserted software row (those matching
  // `when`) breaks: COMMIT itself then fails and, by SQLite's rules, leaves
  // the transaction open.
  static void BreakCommitsOnInsert(const std::string& when) {
    for (const std::string& sql :
         {std::string("PRAGMA foreign_keys = ON"), std::string("CREATE TABLE commit_parent (id INTEGER PRIMARY KEY)"),
          std::string("CREATE TABLE commit_child (parent INTEGER REFERENCES commit_parent(id) DEFERRABLE "
                      "INITIALLY DEFERRED)"),
          "CREATE TRIGGER commit_breaker AFTER INSERT ON software_changes WHEN " + when +
              " BEGIN INSERT INTO commit_child VALUES (999); END"}) {
      ASSERT_TRUE(Db()->ExecuteSQL(sql).success) << sql;
    }
  }
  // Undoes BreakCommitsOnInsert and belongs after it: both table drops lack IF EXISTS and fail
  // without it. The trigger has IF EXISTS because a test may already have dropped it. The child
  // table goes before the parent it references.
  static void MendCommits() {
    for (const char* sql : {"DROP TRIGGER IF EXISTS commit_breaker", "DROP TABLE commit_child",
                            "DROP TABLE commit_parent", "PRAGMA foreign_keys = OFF"}) {
      EXPECT_TRUE(Db()->ExecuteSQL(sql).success) << sql;
    }
  }
  // Waits for an empty task on the writer, so that changes queued earlier are stored, or have
  // failed, before a test looks at the tables.
  static void Flush() {
    ASSERT_TRUE(Db()->RunOnWriterAndWait([] { return true; }, 10000, "test"));
  }

  // name -> version; written as one installed package each.
  static void WriteStatus(const std::map<std::string, std::string>& packages) {
    std::ofstream out(folder_ / "sys/var/lib/dpkg/status");
    for (const auto& [name, version] : packages) {
      out << "Package: " << name << "\nStatus: install ok installed\nInstalled-Size: 2048\n"
          << "Maintainer: Team <team@example.org>\nArchitecture: amd64\nVersion: " << version << "\n\n";
    }
  }
  // Zero padding makes the map's text order match the numeric order: a count of 150 gives pkg000
  // to pkg149, all at version 1.0.
  static std::map<std::string, std::string> Packages(int count) {
    std::map<std::string, std::string> packages;
    char name[16];
    for (int i = 0; i < count; ++i) {
      std::snprintf(name, sizeof(name), "pkg%03d", i);
      packages[name] = "1.0";
    }
    return packages;
  }
  // "type name before after" per stored row, in insertion order.
  static std::vector<std::string> Rows(const std::string& where = "1") {
    DbRows rows;
    EXPECT_TRUE(Db()->QueryRows("SELECT change_type, software_name, version_before, version_after, size_mb FROM "
                                "software_changes WHERE " +
                                    where + " ORDER BY rowid",
                                rows)
                    .success);
    std::vector<std::string> out;
    for (const auto& r : rows) out.push_back(r[0] + " " + r[1] + " " + r[2] + " " + r[3]);
    return out;
  }

  // The callbacks capture the fixture, so a monitor using this environment must be stopped before
  // the test ends. load_ is read at each call, which lets a test change the load after the
  // baseline was taken. The 20 ms wait keeps the post-install check short enough to await.
  SoftwareMonitorEnvironment Environment() {
    SoftwareMonitorEnvironment env;
    env.clock = &clock_;
    env.memory_load_percent = [this] { return std::optional<double>(load_.load()); };
    env.submit_proposal = [this](const PerformanceProposal& p) {
      std::lock_guard lock(proposals_mutex_);
      proposals_.push_back(p);
    };
    env.post_install_wait = std::chrono::milliseconds(20);
    return env;
  }
  std::size_t ProposalCount() {
    std::lock_guard lock(proposals_mutex_);
    return proposals_.size();
  }
  void Advance(int seconds) { clock_.Advance(std::chrono::seconds(seconds)); }

  // Static because SetUpTestSuite fills it before any fixture object exists.
  static fs::path folder_;
  // Stands still until a test advances it. Baseline rows therefore carry exactly 1700000000, and
  // the filter "timestamp > 1700000000" selects only what came later.
  ManualClock clock_{Clock::WallTime(std::chrono::seconds(1700000000))};
  // Atomic because the test thread changes it while the monitor's post-install check may be
  // reading it.
  std::atomic<double> load_{40.0};
  std::mutex proposals_mutex_;
  std::vector<PerformanceProposal> proposals_;  // guarded by proposals_mutex_
};
fs::path StoreFixture::folder_;

TEST_F(StoreFixture, FirstStartRecordsTheBaselineAndASecondStartNothing) {
  WriteStatus(Packages(150));
  SystemMonitorThreadSafe wrapper(Db());
  {
    SoftwareMonitor first(&wrapper, Environment());
    first.Initialize();
    first.Start();
    first.Stop();
  }
  Flush();
  const auto rows = Rows();
  ASSERT_EQ(rows.size(), 150u);
  EXPECT_EQ(rows.front(), "install pkg000  1.0");
  EXPECT_EQ(Rows("change_type = 'install' AND size_mb = 2.0").size(), 150u);  // 2048 KiB

  // A new monitor has no memory of the first, so only the stored rows can tell it that the 150
  // packages are already known.
  SoftwareMonitor second(&wrapper, Environment());
  second.Start();  // initialises first
  EXPECT_TRUE(second.IsInitialized());
  Flush();
  EXPECT_EQ(Rows().size(), 150u);
}

TEST_F(StoreFixture, PeriodicScanRecordsExactlyTheDifference) {
  auto packages = Packages(150);
  WriteStatus(packages);
  SystemMonitorThreadSafe wrapper(Db());
  SoftwareMonitor monitor(&wrapper, Environment());
  monitor.Start();

  // One change of each kind: a removal, an update and an install. "1.10" differs from "1.0" as
  // text, which a numeric reading could blur less clearly than a plain new version.
  packages.erase("pkg000");
  packages["pkg001"] = "1.10";
  packages["newtool"] = "0.1";
  WriteStatus(packages);
  Advance(30);
  EXPECT_TRUE(monitor.CheckForChanges().empty());  // within the scan interval: no scan
  // 30 + 270 makes 300 seconds since the start, enough for the next scan.
  Advance(270);
  const auto changes = monitor.CheckForChanges();
  ASSERT_EQ(changes.size(), 3u);
  EXPECT_EQ(changes[2].change_type, "uninstall");  // installs and updates first
  Flush();
  EXPECT_EQ(Rows("timestamp > 1700000000"),
            (std::vector<std::string>{"install newtool  0.1", "update pkg001 1.0 1.10", "uninstall pkg000 1.0 "}));
  // 150 baseline rows plus the three changes; an update adds a row instead of rewriting the old
  // one.
  EXPECT_EQ(Rows().size(), 153u);

  Advance(300);
  EXPECT_TRUE(monitor.CheckForChanges().empty());  // nothing new
  monitor.Stop();
  EXPECT_TRUE(monitor.CheckForChanges().empty());  // disabled
  Flush();
  EXPECT_EQ(Rows().size(), 153u);
}

TEST_F(StoreFixture, ChangesMadeWhileStoppedAreFoundAtTheNextStart) {
  auto packages = Packages(150);
  WriteStatus(packages);
  SystemMonitorThreadSafe wrapper(Db());
  {
    SoftwareMonitor monitor(&wrapper, Environment());
    monitor.Start();
    monitor.Stop();
  }
  Flush();

  packages.erase("pkg149");
  packages["pkg010"] = "2.0";
  packages["addon"] = "5";
  WriteStatus(packages);
  // Moves the next start to 1700003600, so its rows can be told from the baseline by timestamp.
  Advance(3600);
  {
    SoftwareMonitor monitor(&wrapper, Environment());
    monitor.Start();
    monitor.Stop();
  }
  Flush();
  EXPECT_EQ(Rows("timestamp > 1700000000"),
            (std::vector<std::string>{"install addon  5", "update pkg010 1.0 2.0", "uninstall pkg149 1.0 "}));

  // The stored rows now describe the installed set: a further start adds nothing,
  // and a package removed earlier that comes back is an install again.
  packages["pkg149"] = "1.0";
  WriteStatus(packages);
  Advance(3600);
  {
    SoftwareMonitor monitor(&wrapper, Environment());
    monitor.Start();
    monitor.Stop();
  }
  Flush();
  // The third start runs at 1700007200. The strict comparison leaves out the second start's rows,
  // stamped exactly 1700003600, one of which is the uninstall of pkg149.
  EXPECT_EQ(Rows("timestamp > 1700003600"), (std::vector<std::string>{"install pkg149  1.0"}));
  // 150 baseline rows, three from the second start and one from the third.
  EXPECT_EQ(Rows().size(), 154u);
}

TEST_F(StoreFixture, RetentionKeepsTheRowsThatDescribeWhatIsInstalled) {
  auto packages = Packages(150);
  WriteStatus(packages);
  SystemMonitorThreadSafe wrapper(Db());
  const auto run_once = [&] {
    SoftwareMonitor monitor(&wrapper, Environment());
    monitor.Start();
    monitor.Stop();
    Flush();  // each run's rows are stored before the next run reads them, as across restarts
  };
  run_once();  // the baseline, years ago
  packages["newtool"] = "0.1";
  WriteStatus(packages);
  // Jumps from the fixed start time to the real time, so the baseline rows are older than the 365
  // days kept and the newtool row is not.
  clock_.SetWall(SystemClock().WallNow());
  run_once();  // one install, today
  Flush();
  ASSERT_EQ(Rows().size(), 151u);

  ServiceConfig config;
  config.DB_RETAIN_SOFTWARE_CHANGES_DAYS = 365;
  ConfigManager::GetInstance().PublishForTesting(config);
  const auto cleaned = Db()->CleanOldData(0);
  // Defaults are restored before the result is asserted, since a failed ASSERT leaves the test at
  // once and would pass the altered configuration on to later tests.
  ConfigManager::GetInstance().PublishForTesting(ServiceConfig{});
  ASSERT_TRUE(cleaned.success);
  const std::vector<std::string> kept = Rows();

  // A restart with nothing changed records nothing.
  clock_.Advance(std::chrono::hours(1));
  run_once();
  Flush();
  EXPECT_EQ(Rows(), kept);
  // 150 baseline installs plus newtool: the old rows outlived the cleanup because they are the
  // only record of packages still installed. Had they gone, the restart would have recorded those
  // packages as new.
  EXPECT_EQ(Rows("change_type = 'install'").size(), 151u);
}

TEST_F(StoreFixture, UnreadablePackageDatabaseInfersNoUninstalls) {
  WriteStatus(Packages(5));
  SystemMonitorThreadSafe wrapper(Db());
  SoftwareMonitor monitor(&wrapper, Environment());
  monitor.Start();
  // A missing file must count as no information, not as an empty package list, which would yield
  // five uninstalls. The known set stays at five as well.
  fs::remove(folder_ / "sys/var/lib/dpkg/status");
  Advance(300);
  EXPECT_TRUE(monitor.CheckForChanges().empty());
  EXPECT_EQ(monitor.InstalledSoftware().size(), 5u);
  monitor.Stop();
  Flush();
  EXPECT_EQ(Rows().size(), 5u);
}

TEST_F(StoreFixture, PostInstallCheckWritesOneRowPerChangeAndProposesLargeDrops) {
  auto packages = Packages(3);
  WriteStatus(packages);
  SystemMonitorThreadSafe wrapper(Db());
  SoftwareMonitor monitor(&wrapper, Environment());
  monitor.Start();  // baseline memory load 40
  EXPECT_DOUBLE_EQ(monitor.BaselineMemoryLoad(), 40.0);

  packages.erase("pkg000");
  packages["tool"] = "1";
  WriteStatus(packages);
  // Raised after the baseline of 40 was taken and before the scan that starts the check: 55 - 40
  // gives the memory impact of 15 expected below.
  load_ = 55.0;
  Advance(300);
  ASSERT_EQ(monitor.CheckForChanges().size(), 2u);
  // The wait must come before Stop, which would cancel a check still waiting. Its result is not
  // tested here; a timeout shows up in the row and proposal counts below.
  vantorix::testing::WaitUntil([&] { return ProposalCount() >= 2; }, std::chrono::seconds(5));
  monitor.Stop();
  Flush();

  DbRows rows;
  ASSERT_TRUE(Db()->QueryRows("SELECT change_id, cpu_impact, memory_impact, disk_impact, network_impact, "
                              "overall_score, confidence_level, resolved FROM performance_degradation_events",
                              rows)
                  .success);
  ASSERT_EQ(rows.size(), 2u);
  // Both changes share one measurement, so their rows carry the same figures: a memory impact of
  // 15 and an overall score of 85, which is 100 - 15.
  for (const auto& r : rows) {
    EXPECT_EQ(r[0].size(), 32u);
    EXPECT_DOUBLE_EQ(std::stod(r[1]), 0.0);
    EXPECT_DOUBLE_EQ(std::stod(r[2]), 15.0);
    EXPECT_DOUBLE_EQ(std::stod(r[5]), 85.0);
    EXPECT_DOUBLE_EQ(std::stod(r[6]), 0.85);
  }
  std::lock_guard lock(proposals_mutex_);
  ASSERT_EQ(proposals_.size(), 2u);
  // Proposals follow the order of the changes, installs before uninstalls, so tool comes first
  // although pkg000 sorts before it.
  EXPECT_EQ(proposals_[0].summary, "Performance drop after installing tool");
  EXPECT_DOUBLE_EQ(proposals_[0].value, 15.0);
  EXPECT_EQ(proposals_[0].severity, 1);
  EXPECT_EQ(proposals_[1].component_id, "pkg000");
}

TEST_F(StoreFixture, StoppingDuringThePostInstallWaitTouchesNothing) {
  auto packages = Packages(3);
  WriteStatus(packages);
  SystemMonitorThreadSafe wrapper(Db());
  auto env = Environment();
  // Far longer than the test may take, so it ends promptly only if Stop interrupts the wait.
  env.post_install_wait = std::chrono::minutes(10);
  {
    SoftwareMonitor monitor(&wrapper, env);
    monitor.Start();
    packages["tool"] = "1";
    WriteStatus(packages);
    // A rise of 55 points, well above the 15 that led to proposals in the previous test, so their
    // absence here comes from the stop and not from a small drop.
    load_ = 95.0;
    Advance(300);
    ASSERT_EQ(monitor.CheckForChanges().size(), 1u);
    monitor.Stop();  // wakes and joins the waiting check
  }                  // and the monitor is gone
  Flush();
  // Three baseline rows and the install of tool: stopping drops the performance check, not the
  // change already found.
  EXPECT_EQ(Rows().size(), 4u);
  int count = -1;
  ASSERT_TRUE(Db()->QuerySingleInt("SELECT COUNT(*) FROM performance_degradation_events", count).success);
  EXPECT_EQ(count, 0);
  std::lock_guard lock(proposals_mutex_);
  EXPECT_TRUE(proposals_.empty());
}

TEST_F(StoreFixture, AFailedCommitIsRolledBackAndCountedAsAFailedTask) {
  BreakCommitsOnInsert("1");
  SystemMonitorThreadSafe store(Db());
  SoftwareChange change;
  change.change_id = "c1";
  change.timestamp = 1;
  change.change_type = "install";
  change.software_name = "pkg";
  change.version_after = "1.0";
  // The queue is a singleton whose count runs on across tests, so only the difference belongs to
  // this save.
  const auto failed_before = Database::DbWriteQueue::GetInstance()->FailedCount();
  store.SaveSoftwareChangesAsync({change});
  Flush();
  const auto failed = Database::DbWriteQueue::GetInstance()->FailedCount() - failed_before;
  ASSERT_TRUE(Db()->ExecuteSQL("DROP TRIGGER commit_breaker").success);
  // No transaction was left open: a transaction of our own starts and ends.
  EXPECT_TRUE(Db()->ExecuteSQL("BEGIN").success);
  // SQLite refuses a BEGIN inside an open transaction, so the one above succeeds only if the
  // failed COMMIT was followed by a rollback.
  EXPECT_TRUE(Db()->ExecuteSQL("COMMIT").success);
  EXPECT_EQ(failed, 1u);
  EXPECT_TRUE(Rows().empty());
  MendCommits();
}

TEST_F(StoreFixture, WritesOfOtherThreadsNeverJoinTheListTransactionNorItsRollback) {
  // The last row of a long list breaks the COMMIT (a deferred foreign key), so
  // the list's transaction is rolled back; writes another thread made while
  // the list was being saved were each reported stored and must stay stored.
  BreakCommitsOnInsert("NEW.software_name = 'last'");
  ASSERT_TRUE(Db()->ExecuteSQL("CREATE TABLE bystander_writes (n INTEGER)").success);
  std::vector<SoftwareChange> changes(3000);
  for (std::size_t i = 0; i < changes.size(); ++i) {
    changes[i].change_id = "c" + std::to_string(i);
    changes[i].timestamp = 1;
    changes[i].change_type = "install";
    // Only index 2999 gets the name the trigger looks for, so the other 2999 rows insert normally
    // before the COMMIT fails.
    changes[i].software_name = i + 1 == changes.size() ? "last" : "pkg" + std::to_string(i);
    changes[i].version_after = "1.0";
  }
  std::atomic<bool> list_done{false};
  std::atomic<int> stored{0};
  // Writes without pause until the list is finished, and counts only the inserts reported as
  // successful.
  std::thread bystander([&] {
    for (int n = 0; !list_done.load(); ++n) {
      if (Db()->ExecuteBound("INSERT INTO bystander_writes VALUES (?)", {Database::DbValue(std::int64_t{n})}).success)
        ++stored;
    }
  });
  SystemMonitorThreadSafe store(Db());
  store.SaveSoftwareChangesAsync(changes);
  Flush();
  // Set only after Flush, so the other thread keeps writing through the whole save and its
  // rollback. The join then fixes both the counter and the table before they are compared.
  list_done = true;
  bystander.join();
  int count = -1;
  ASSERT_TRUE(Db()->QuerySingleInt("SELECT COUNT(*) FROM bystander_writes", count).success);
  // Without at least one stored write, the equality below would hold trivially as 0 == 0.
  EXPECT_GT(stored.load(), 0);
  EXPECT_EQ(count, stored.load());
  EXPECT_TRUE(Rows().empty());
  EXPECT_TRUE(Db()->ExecuteSQL("DROP TABLE bystander_writes").success);
  MendCommits();
}

}  // namespace
}  // namespace Vantorix::SystemMonitoring
