/*
 * Checks how the machine's identity row and the session rows are derived, written and closed, by
 * driving the managers against a database file and reading the tables back with SQL. Their writes
 * run as queue tasks, so a test drains the queue before it trusts what a query returns. Identity
 * tests read system facts from a fixture tree, and session tests take their time from a manual
 * clock that moves only when advanced. The last two tests kill a child process to get the rows a
 * crashed run leaves behind. System root, session clock and writer start delay outlive a single
 * test, so whoever changes one puts it back.
 */
#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "Core/database/active_time_event_manager.h"
#include "Core/database/db_schema.h"
#include "Core/database/machine_identity_manager.h"
#include "db_test_support.h"
#include "support/build_paths.h"
#include "support/wait_until.h"

namespace Vantorix::Database::testing {
namespace {

// FNV-1a, 64-bit, written out independently of the code under test.
std::string Fnv1a(const std::string& bytes) {
  std::uint64_t h = 14695981039346656037ULL;
  // Bytes must be unsigned here: a signed char above 0x7f would be sign-extended and flip the
  // upper bits of the hash as well. The multiplication wraps modulo 2^64, which is part of the
  // algorithm.
  for (unsigned char c : bytes) h = (h ^ c) * 1099511628211ULL;
  std::ostringstream out;
  // std::hex pads nothing, so a small hash gives fewer than 16 digits, the same form the machine
  // id is expected to have.
  out << std::hex << h;
  return out.str();
}

// Opens a fresh database with the full schema and points system lookups at the fixture tree, so
// the expected CPU, adapter and host name do not depend on the machine that runs the test.
class IdentityTest : public FacadeTest {
 protected:
  void SetUp() override {
    FacadeTest::SetUp();
    vantorix::platform::SetSystemRoot(std::string(VANTORIX_FIXTURES_DIR) + "/database/sysroot");
    ASSERT_TRUE(db()->Initialize(DbFile()).success);
    ASSERT_TRUE(DatabaseSchema::CreateAllTables());
  }
  void TearDown() override {
    // The root is a process-wide setting; left in place it would feed fixture facts to later
    // tests.
    vantorix::platform::SetSystemRoot("/");
    FacadeTest::TearDown();
  }
  // Values come back as text, so numbers are compared as strings such as "0.0". The query's status
  // is dropped; a test that depends on the number of rows checks size() itself.
  DbRows Row(const std::string& sql) {
    DbRows rows;
    db()->QueryRows(sql, rows);
    return rows;
  }
};

TEST_F(IdentityTest, SystemFactsComeFromTheSystemRoot) {
  EXPECT_EQ(MachineIdentityManager::GetCpuBrand(), "12th Gen Intel(R) Core(TM) i7-12700K");
  // Wireless and loopback adapters never count; a device-backed adapter goes
  // before a virtual bridge with a lower index.
  EXPECT_EQ(MachineIdentityManager::GetPrimaryMacAddress(), "9c:6b:00:12:34:56");
  EXPECT_EQ(MachineIdentityManager::GetComputerName(), "workstation-7");
  // With start position 0, rfind can match only at the very beginning, so this is a prefix test;
  // the build text that follows is left open.
  EXPECT_EQ(MachineIdentityManager::GetWindowsVersion().rfind("Debian GNU/Linux 12 (bookworm) (Build ", 0), 0u);
}

TEST_F(IdentityTest, MachineIdHashesTheThreeRawStringsWithoutSeparators) {
  // With no bytes to hash, the result is the untouched starting value 14695981039346656037, which
  // is cbf29ce484222325 in hex.
  EXPECT_EQ(MachineIdentityManager::ComputeMachineId("", "", ""), "cbf29ce484222325");
  EXPECT_EQ(MachineIdentityManager::ComputeMachineId("a", "", ""), "af63dc4c8601ec8c");
  // Both calls feed the same bytes "abc", so a separator between the parts would make the two ids
  // differ.
  EXPECT_EQ(MachineIdentityManager::ComputeMachineId("ab", "c", ""),
            MachineIdentityManager::ComputeMachineId("a", "bc", ""));
  // No leading zeros: some inputs hash below 2^60.
  bool shorter = false;
  // A hash prints with fewer than 16 digits when its top four bits are zero, about one in sixteen,
  // so 200 inputs should give around twelve. The inputs are fixed, so the outcome is the same on
  // each run.
  for (int i = 0; i < 200 && !shorter; ++i) {
    shorter = MachineIdentityManager::ComputeMachineId(std::to_string(i), "", "").size() < 16;
  }
  EXPECT_TRUE(shorter);
}

TEST_F(IdentityTest, FirstRunCreatesTheRowAndLaterRunsOnlyUpdateLastSeen) {
  MachineIdentityManager::InitializeMachineIdentity();
  ASSERT_TRUE(queue()->WaitForDrain(5000));
  auto rows = Row(
      "SELECT machine_id, computer_name, user_full_name, company_name, cpu_id, primary_mac_address, "
      "motherboard_serial, installation_date, last_seen, total_runtime_hours, installer_version, installation_type, "
      "windows_version, installation_date_str = last_seen_str FROM machine_identity");
  ASSERT_EQ(rows.size(), 1u);
  const auto& r = rows[0];
  // The id covers CPU brand, MAC address and computer name, joined in that order. Changing the
  // order or adding a part would give an already registered machine a new id.
  EXPECT_EQ(r[0], Fnv1a("12th Gen Intel(R) Core(TM) i7-12700K9c:6b:00:12:34:56workstation-7"));
  EXPECT_EQ(r[1], "workstation-7");
  EXPECT_EQ(r[2], "--");
  EXPECT_EQ(r[3], "--");
  EXPECT_EQ(r[4], "12th Gen Intel(R) Core(TM) i7-12700K");
  EXPECT_EQ(r[5], "9c:6b:00:12:34:56");
  EXPECT_EQ(r[6], "Not Available");
  // The insert uses one moment for both times. Their readable forms are compared inside the SQL,
  // which yields 1 for equal, checked as r[13] below.
  EXPECT_EQ(r[7], r[8]);
  EXPECT_EQ(r[9], "0.0");
  EXPECT_EQ(r[10], "2.0.0");
  EXPECT_EQ(r[11], "new");
  EXPECT_EQ(r[13], "1");

  // Both times are moved into the past so the second run shows what it touches: last_seen must
  // rise above 5, while installation_date must keep the planted 1600000000.
  ASSERT_TRUE(db()->ExecuteSQL("UPDATE machine_identity SET last_seen = 5, installation_date = 1600000000").success);
  MachineIdentityManager::InitializeMachineIdentity();
  ASSERT_TRUE(queue()->WaitForDrain(5000));
  auto again = Row("SELECT machine_id, installation_date, last_seen > 5, COUNT(*) FROM machine_identity");
  EXPECT_EQ(again[0], (std::vector<std::string>{r[0], "1600000000", "1", "1"}));
}

TEST_F(IdentityTest, ARefreshMovesLastSeenWithoutCreditingRunningTimeOrTheHeartbeat) {
  MachineIdentityManager::InitializeMachineIdentity();
  ASSERT_TRUE(queue()->WaitForDrain(5000));
  // The rows are placed relative to the real clock because this fixture installs no manual one. A
  // heartbeat 50 s old gives the later credit a known minimum.
  const std::int64_t now = SystemClock().UnixSeconds();
  ASSERT_TRUE(
      db()->ExecuteBound("INSERT INTO machine_sessions (start_time, is_active, last_heartbeat) VALUES (?, 1, ?)",
                         {now - 500, now - 50})
          .success);
  ASSERT_TRUE(db()->ExecuteSQL("UPDATE machine_identity SET last_seen = 5, total_runtime_hours = 1.5").success);
  // A reader refreshing far more often than the heartbeat.
  for (int i = 0; i < 20; ++i) MachineIdentityManager::RefreshLastSeen();
  ASSERT_TRUE(queue()->WaitForDrain(5000));
  // If each refresh credited the time since the heartbeat, twenty of them would add 20 × 50 s,
  // about 0.28 hours, so the total must still read exactly 1.5.
  EXPECT_EQ(Row("SELECT last_seen >= " + std::to_string(now) + ", total_runtime_hours FROM machine_identity")[0],
            (std::vector<std::string>{"1", "1.5"}));
  // A refresh that moved the heartbeat would swallow these 50 s, and the next real update would
  // credit too little.
  EXPECT_EQ(Row("SELECT last_heartbeat FROM machine_sessions")[0][0], std::to_string(now - 50));
  // The heartbeat's own update still credits the 50 s since the heartbeat.
  MachineIdentityManager::UpdateLastSeen();
  ASSERT_TRUE(queue()->WaitForDrain(5000));
  const double hours = std::stod(Row("SELECT total_runtime_hours FROM machine_identity")[0][0]);
  // The lower bound is the 50 s credit, about 0.0139 hours. The upper bound allows 600 s so a slow
  // test machine does not fail, and 1e-9 absorbs rounding on the way through text.
  EXPECT_GE(hours, 1.5 + 50.0 / 3600.0 - 1e-9);
  EXPECT_LE(hours, 1.5 + 600.0 / 3600.0 + 1e-9);
}

TEST_F(IdentityTest, QuotesInSystemTextsAreStoredIntact) {
  TempFolder sysroot;
  std::filesystem::create_directories(sysroot.path() / "proc/sys/kernel");
  // The host name carries quotes and a complete second statement, so it is stored unchanged only
  // if it is never read as SQL. The final newline belongs to the file format and must not reach
  // the column.
  WriteFile((sysroot.path() / "proc/sys/kernel/hostname").string(), "o'brien's-pc'); DROP TABLE alerts; --\n");
  // This replaces the root from SetUp and has to come before the identity is read. The new tree
  // holds nothing but the host name, which is why CPU and MAC address show their fallback texts
  // below.
  vantorix::platform::SetSystemRoot(sysroot.path());
  MachineIdentityManager::InitializeMachineIdentity();
  ASSERT_TRUE(queue()->WaitForDrain(5000));
  auto rows = Row("SELECT computer_name, cpu_id, primary_mac_address FROM machine_identity");
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0],
            (std::vector<std::string>{"o'brien's-pc'); DROP TABLE alerts; --", "Unknown CPU", "00:00:00:00:00:00"}));
  EXPECT_EQ(Row("SELECT COUNT(*) FROM alerts")[0][0], "0");
}

// ---- sessions

class SessionTest : public IdentityTest {
 protected:
  void SetUp() override {
    IdentityTest::SetUp();
    // The manager keeps a pointer to this fixture's clock, so the clock has to stay alive until
    // TearDown detaches it.
    ActiveTimeEventManager::GetInstance().SetClock(&clock_);
  }
  void TearDown() override {
    // The order matters: the session ends while the manual clock is installed and the database is
    // open, then the clock is detached before the fixture that owns it is destroyed.
    ActiveTimeEventManager::GetInstance().EndCurrentSession();
    ActiveTimeEventManager::GetInstance().SetClock(nullptr);
    IdentityTest::TearDown();
  }
  // Time stands still unless a test calls Advance, so each expected timestamp is this start plus
  // the steps taken.
  ManualClock clock_{Clock::WallTime(std::chrono::seconds(1760000000))};
};

TEST_F(SessionTest, NormalRunEndsNormalWithItsDurationEvenWhenTheWriterIsBusy) {
  MachineIdentityManager::InitializeMachineIdentity();
  ASSERT_TRUE(queue()->WaitForDrain(5000));
  // The writer is busy for longer than StartNewSession's wait.
  queue()->EnqueueWrite([] { std::this_thread::sleep_for(std::chrono::milliseconds(1500)); });
  auto& sessions = ActiveTimeEventManager::GetInstance();
  sessions.StartNewSession();
  EXPECT_EQ(sessions.GetCurrentSessionId(), 0);  // not written yet
  clock_.Advance(std::chrono::seconds(60));
  // The row does not exist yet, so the heartbeat has to wait behind the insert in the queue. Its
  // time must be taken at this call: by the time the task runs, the clock may already stand at the
  // end of the session.
  sessions.UpdateSessionHeartbeat();
  clock_.Advance(std::chrono::seconds(60));
  sessions.UpdateSessionHeartbeat();
  clock_.Advance(std::chrono::seconds(30));
  sessions.EndCurrentSession();
  ASSERT_TRUE(queue()->WaitForDrain(10000));

  auto rows =
      Row("SELECT start_time, end_time, duration_seconds, is_active, last_heartbeat, termination_type FROM "
          "machine_sessions");
  ASSERT_EQ(rows.size(), 1u);
  // The steps 60 + 60 + 30 give the end 1760000150 and the duration 150. The end leaves
  // last_heartbeat at +120, and the final 30 s count in the duration but not in the machine's
  // running hours checked next.
  EXPECT_EQ(rows[0], (std::vector<std::string>{"1760000000", "1760000150", "150", "0", "1760000120", "NORMAL"}));
  // Two heartbeats of 60 s each credited the machine's running time.
  EXPECT_EQ(Row("SELECT round(total_runtime_hours * 3600) FROM machine_identity")[0][0], "120.0");

  // The next start closes nothing: the run ended in order.
  clock_.Advance(std::chrono::seconds(1000));
  sessions.StartNewSession();
  ASSERT_TRUE(queue()->WaitForDrain(5000));
  EXPECT_EQ(Row("SELECT COUNT(*) FROM machine_sessions WHERE termination_type = 'CRASH'")[0][0], "0");
  EXPECT_GT(sessions.GetCurrentSessionId(), 0);
}

TEST_F(SessionTest, SessionIdComesFromItsOwnInsertAndStaleRowsEndAtTheirLastHeartbeat) {
  // Two runs left active by crashes: one with heartbeats, one without.
  ASSERT_TRUE(db()->ExecuteSQL("INSERT INTO machine_sessions (start_time, is_active, last_heartbeat) VALUES "
                               "(1750000000, 1, 1750000600), (1750100000, 1, NULL)")
                  .success);
  auto& sessions = ActiveTimeEventManager::GetInstance();
  sessions.StartNewSession();
  // Another table's insert after ours must not change our id.
  ASSERT_TRUE(
      db()->ExecuteSQL("INSERT INTO system_events (event_type, severity, source) VALUES ('x','info','y')").success);
  ASSERT_TRUE(queue()->WaitForDrain(5000));
  auto rows =
      Row("SELECT session_id, end_time, duration_seconds, is_active, termination_type FROM machine_sessions "
          "ORDER BY session_id");
  ASSERT_EQ(rows.size(), 3u);
  // The end is the last heartbeat, not the time of the new start: 1750000600 - 1750000000 gives
  // 600 s.
  EXPECT_EQ(rows[0], (std::vector<std::string>{"1", "1750000600", "600", "0", "CRASH"}));
  // Without a heartbeat the start time serves as the end, so the duration is 0.
  EXPECT_EQ(rows[1], (std::vector<std::string>{"2", "1750100000", "0", "0", "CRASH"}));
  EXPECT_EQ(rows[2][3], "1");
  EXPECT_EQ(sessions.GetCurrentSessionId(), 3);
}

TEST_F(SessionTest, TheTimeAMachineWasDownAfterACrashIsNotCountedAsRunningTime) {
  MachineIdentityManager::InitializeMachineIdentity();
  ASSERT_TRUE(queue()->WaitForDrain(5000));
  const std::string before = Row("SELECT total_runtime_hours FROM machine_identity")[0][0];
  // A run that crashed 500 s ago, after its last heartbeat.
  const std::int64_t now = SystemClock().UnixSeconds();
  ASSERT_TRUE(
      db()->ExecuteBound("INSERT INTO machine_sessions (start_time, is_active, last_heartbeat) VALUES (?, 1, ?)",
                         {now - 4000, now - 500})
          .success);
  // The start-up sequence.
  MachineIdentityManager::InitializeMachineIdentity();
  // The stale row is still active while the identity is initialized and is closed only by this
  // start. Neither step may take the 500 s since its heartbeat as running time.
  ActiveTimeEventManager::GetInstance().StartNewSession();
  ASSERT_TRUE(queue()->WaitForDrain(5000));
  // Compared as text, so the total must be unchanged; crediting the gap would add about 0.14
  // hours.
  EXPECT_EQ(Row("SELECT total_runtime_hours FROM machine_identity")[0][0], before);
  EXPECT_EQ(Row("SELECT termination_type, end_time FROM machine_sessions ORDER BY session_id LIMIT 1")[0],
            (std::vector<std::string>{"CRASH", std::to_string(now - 500)}));
}

TEST_F(SessionTest, SessionIdIsItsOwnRowWhileAnotherThreadInsertsOnTheSameConnection) {
  // Another table's rows have ids far from any session's, so an id taken from
  // the connection's last insert instead of the session's own shows at once.
  ASSERT_TRUE(db()->ExecuteSQL("CREATE TABLE noise (n INTEGER PRIMARY KEY)").success);
  // SQLite gives the next row of such a table the highest key plus one, so the noise ids run from
  // 1000001 upwards and cannot be mistaken for sessions 1 to 40.
  ASSERT_TRUE(db()->ExecuteSQL("INSERT INTO noise VALUES (1000000)").success);
  std::atomic<bool> stop{false};
  std::thread inserter([&] {
    while (!stop) SQLiteManager::GetInstance()->ExecuteSQL("INSERT INTO noise DEFAULT VALUES");
  });
  auto& sessions = ActiveTimeEventManager::GetInstance();
  std::vector<std::int32_t> ids;
  for (int i = 0; i < 40; ++i) {
    clock_.Advance(std::chrono::seconds(60));
    sessions.StartNewSession();
    // An id left over from the previous round would end this wait early and then fail the
    // comparison below, so the check also covers that a start hides the old id.
    ASSERT_TRUE(
        vantorix::testing::WaitUntil([&] { return sessions.GetCurrentSessionId() != 0; }, std::chrono::seconds(10)));
    ids.push_back(sessions.GetCurrentSessionId());
  }
  // The thread uses the shared connection and a flag on this stack frame, so it is joined before
  // the test returns and the fixture closes the database.
  stop = true;
  inserter.join();
  ASSERT_TRUE(queue()->WaitForDrain(10000));
  // Each start's id is the row it inserted: the sessions are 1..40 in order.
  for (std::size_t i = 0; i < ids.size(); ++i) EXPECT_EQ(ids[i], static_cast<std::int32_t>(i + 1)) << i;
  EXPECT_EQ(Row("SELECT COUNT(*), MAX(session_id) FROM machine_sessions")[0], (std::vector<std::string>{"40", "40"}));
}

TEST_F(SessionTest, RefusedSessionWritesCountAsFailedTasks) {
  auto& sessions = ActiveTimeEventManager::GetInstance();
  sessions.StartNewSession();
  ASSERT_TRUE(queue()->WaitForDrain(5000));
  ASSERT_GT(sessions.GetCurrentSessionId(), 0);
  // The database refuses every later change of the session row, as a full
  // disk or an I/O error would.
  ASSERT_TRUE(db()->ExecuteSQL("CREATE TRIGGER refuse BEFORE UPDATE ON machine_sessions BEGIN SELECT "
                               "RAISE(ABORT, 'refused'); END")
                  .success);
  // The counter is not reset between tests, so only the difference from this point is meaningful.
  const auto failed_before = queue()->FailedCount();
  clock_.Advance(std::chrono::seconds(60));
  sessions.UpdateSessionHeartbeat();
  ASSERT_TRUE(queue()->WaitForDrain(5000));
  EXPECT_EQ(queue()->FailedCount() - failed_before, 1u) << "a lost heartbeat counted as written";
  clock_.Advance(std::chrono::seconds(60));
  sessions.EndCurrentSession();
  ASSERT_TRUE(queue()->WaitForDrain(5000));
  EXPECT_EQ(queue()->FailedCount() - failed_before, 2u) << "a lost session end counted as written";
  // The row keeps the heartbeat its start wrote, 1760000000, and stays active, because the updates
  // at +60 and +120 were both refused.
  EXPECT_EQ(Row("SELECT is_active, last_heartbeat FROM machine_sessions")[0],
            (std::vector<std::string>{"1", "1760000000"}));
}

TEST_F(SessionTest, ARefusedSessionStartCountsAsAFailedTaskAndLeavesNoSession) {
  ASSERT_TRUE(db()->ExecuteSQL("CREATE TRIGGER refuse BEFORE INSERT ON machine_sessions BEGIN SELECT "
                               "RAISE(ABORT, 'refused'); END")
                  .success);
  const auto failed_before = queue()->FailedCount();
  auto& sessions = ActiveTimeEventManager::GetInstance();
  sessions.StartNewSession();
  ASSERT_TRUE(queue()->WaitForDrain(5000));
  EXPECT_EQ(queue()->FailedCount() - failed_before, 1u) << "a lost session start counted as written";
  // 0 stands for no session, the same value seen before a start has been written.
  EXPECT_EQ(sessions.GetCurrentSessionId(), 0);
  // With no row, heartbeats and the end write nothing and fail nothing.
  clock_.Advance(std::chrono::seconds(60));
  sessions.UpdateSessionHeartbeat();
  sessions.EndCurrentSession();
  ASSERT_TRUE(queue()->WaitForDrain(5000));
  EXPECT_EQ(queue()->FailedCount() - failed_before, 1u);
  EXPECT_EQ(Row("SELECT COUNT(*) FROM machine_sessions")[0][0], "0");
}

TEST(SessionCrashTest, KilledRunIsClosedAsCrashAtItsLastHeartbeatByTheNextStart) {
  TempFolder dir;
  const std::string path = dir.File("session.db");
  WriteChild child({path, "session"});
  ASSERT_TRUE(child.Started());
  // The child prints this text only after its queue has drained, so both heartbeats are stored
  // before the kill. The wait may also end by timeout, so the output is checked again below.
  child.ReadUntil([](const std::string& text) { return text.find("heartbeats written") != std::string::npos; },
                  std::chrono::seconds(30));
  // The kill leaves no chance to end the session, so its row stays active for the next start to
  // find.
  child.Kill();
  const std::string seen = child.Output();
  ASSERT_NE(seen.find("heartbeats written"), std::string::npos);

  // No fixture is used here, so the test sets the writer's delay itself and puts 3000 ms back at
  // the end.
  DbWriteQueue::GetInstance()->SetStartDelay(std::chrono::milliseconds(0));
  auto* db = DbOperationsHandler::GetInstance();
  ASSERT_TRUE(db->Initialize(path).success);
  ASSERT_TRUE(DatabaseSchema::CreateAllTables());
  ActiveTimeEventManager::GetInstance().StartNewSession();
  ASSERT_TRUE(DbWriteQueue::GetInstance()->WaitForDrain(5000));
  DbRows rows;
  ASSERT_TRUE(db->QueryRows("SELECT start_time, last_heartbeat, end_time, duration_seconds, termination_type FROM "
                            "machine_sessions ORDER BY session_id",
                            rows)
                  .success);
  // The rows were read before this call, so the new session is still open in them and has no
  // termination type. The end is requested before Shutdown because it needs the open database.
  ActiveTimeEventManager::GetInstance().EndCurrentSession();
  db->Shutdown();
  DbWriteQueue::GetInstance()->SetStartDelay(std::chrono::milliseconds(3000));
  ASSERT_EQ(rows.size(), 2u);
  // The child's clock: start 1700000000, heartbeats at +60 and +120.
  EXPECT_EQ(rows[0], (std::vector<std::string>{"1700000000", "1700000120", "1700000120", "120", "CRASH"}));
  EXPECT_EQ(rows[1][4], "");
}

TEST(SessionCrashTest, RunKilledDuringTheWriterStartDelayLeavesItsSessionAndWrites) {
  TempFolder dir;
  const std::string path = dir.File("early.db");
  WriteChild child({path, "early"});
  ASSERT_TRUE(child.Started());
  child.ReadUntil([](const std::string& text) { return text.find("queued") != std::string::npos; },
                  std::chrono::seconds(30));
  ASSERT_NE(child.Output().find("queued"), std::string::npos);
  // The child's writer start delay is ten minutes: whatever reaches the file
  // now was written while it lasted.
  RawDb other(path);
  // "queued" says nothing about writes, so the file is polled through a second connection, which
  // sees only committed rows. The result is not tested here; the counts after the kill decide.
  vantorix::testing::WaitUntil(
      [&] {
        return other.Scalar("SELECT COUNT(*) FROM early") == "10" &&
               other.Scalar("SELECT COUNT(*) FROM machine_sessions WHERE is_active = 1") == "1";
      },
      std::chrono::seconds(30));
  child.Kill();
  // A new connection opened after the kill reads just what the dead process left on disk,
  // including rows still in the log.
  RawDb after(path);
  EXPECT_EQ(after.Count("early"), 10);
  EXPECT_EQ(after.Scalar("SELECT COUNT(*) FROM machine_sessions WHERE is_active = 1"), "1");
}

}  // namespace
}  // namespace Vantorix::Database::testing
