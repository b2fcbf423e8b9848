/*
 * Runs the facade returned by db(), with its write queue and connection manager, against SQLite
 * files on disk. A test opens a file with Initialize, then sends statements down the direct path,
 * which reports its result at once, or hands them to the queue, whose writer thread runs them
 * later. Rows written through the queue may be read only after WaitForDrain or Shutdown has
 * returned. The later tests cover recovery, shutdown order and files that are damaged, locked or
 * read-only. Several of them count rows through a separate RawDb connection, so the answer comes
 * from the file and not from the facade's own state.
 */
#include "Core/database/db_operations_handler.h"

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "db_test_support.h"
#include "support/wait_until.h"

namespace Vantorix::Database::testing {
namespace {

using HandlerTest = FacadeTest;

// Queries are refused with a different code before a successful start than after a shutdown, so a
// caller can tell the two apart. A failed Initialize must leave the facade in the first state, and
// a later Initialize with a usable path must still work.
TEST_F(HandlerTest, RefusalCodesAfterAFailedStartAndAfterShutdown) {
  DbRows rows;
  EXPECT_EQ(db()->Shutdown().error_message, "Not initialized");
  // A file cannot live below a regular file: the start fails.
  WriteFile(DbFile(), "");
  EXPECT_FALSE(db()->Initialize(DbFile() + "/below/x.db").success);
  auto before = db()->QueryRows("SELECT 1", rows);
  EXPECT_EQ(before.error_code, kDbErrorNotInitialized);
  EXPECT_EQ(before.error_message, "Database not initialized");

  const std::string path = dir_.File("good.db");
  ASSERT_TRUE(db()->Initialize(path).success);
  // The second call is refused even for the same path, and it must not disturb the open
  // connection: the Shutdown that follows still succeeds.
  EXPECT_EQ(db()->Initialize(path).error_message, "Already initialized");
  ASSERT_TRUE(db()->Shutdown().success);
  auto after = db()->QueryRows("SELECT 1", rows);
  EXPECT_EQ(after.error_code, kDbErrorEmergencyShutdown);
  EXPECT_EQ(after.error_message, "Emergency shutdown in progress");
}

TEST_F(HandlerTest, QueuedInsertIsVisibleAfterWaitForDrain) {
  ASSERT_TRUE(db()->Initialize(DbFile()).success);
  ASSERT_TRUE(db()->ExecuteSQL("CREATE TABLE t (name TEXT)").success);
  EXPECT_TRUE(db()->ExecuteQueuedSQL("INSERT INTO t VALUES ('queued')").success);
  // The apostrophe would end a quoted literal if the value were pasted into the SQL text, so this
  // also covers binding on the queued path.
  EXPECT_TRUE(db()->ExecuteQueuedBound("INSERT INTO t VALUES (?)", {std::string("it's bound")}).success);
  ASSERT_TRUE(queue()->WaitForDrain(5000));
  DbRows rows;
  // Rowids grow with each insert here, so this order also shows that the queue ran the two tasks
  // in the order they were queued.
  ASSERT_TRUE(db()->QueryRows("SELECT name FROM t ORDER BY rowid", rows).success);
  EXPECT_EQ(rows, (DbRows{{"queued"}, {"it's bound"}}));
}

TEST_F(HandlerTest, TasksQueuedRightAfterStartAreAllWrittenByShutdown) {
  // Set before Initialize so that it applies to this start. The 30 inserts are queued right
  // afterwards, and with no WaitForDrain in the test it is Shutdown alone that has to get them all
  // written.
  queue()->SetStartDelay(std::chrono::milliseconds(3000));
  ASSERT_TRUE(db()->Initialize(DbFile()).success);
  ASSERT_TRUE(db()->ExecuteSQL("CREATE TABLE t (v INTEGER)").success);
  for (int i = 0; i < 30; ++i) db()->ExecuteQueuedBound("INSERT INTO t VALUES (?)", {std::int64_t{i}});
  ASSERT_TRUE(db()->Shutdown().success);
  RawDb other(DbFile());
  EXPECT_EQ(other.Count("t"), 30);
}

TEST_F(HandlerTest, QueriesReportPreparationAndStepFailures) {
  ASSERT_TRUE(db()->Initialize(DbFile()).success);
  // The stale row makes the later check meaningful: a failed query has to empty the output, not
  // just leave it alone.
  DbRows rows = {{"stale"}};
  auto missing = db()->QueryRows("SELECT * FROM no_such_table", rows);
  EXPECT_FALSE(missing.success);
  EXPECT_TRUE(rows.empty());

  // A marker value: when the query finds no row, the output argument must keep its old content, so
  // 7 has to survive the call on the empty table.
  int value = 7;
  ASSERT_TRUE(db()->ExecuteSQL("CREATE TABLE t (v INTEGER)").success);
  auto none = db()->QuerySingleInt("SELECT v FROM t", value);
  EXPECT_EQ(none.error_message, "No rows returned");
  EXPECT_EQ(value, 7);
  EXPECT_FALSE(db()->QuerySingleInt("SELECT v FROM missing", value).success);
  ASSERT_TRUE(db()->ExecuteSQL("INSERT INTO t VALUES (41)").success);
  ASSERT_TRUE(db()->QuerySingleInt("SELECT v + 1 FROM t", value).success);
  EXPECT_EQ(value, 42);

  // A step that fails after rows came (the third row overflows): no partial
  // answer reported as success.
  ASSERT_TRUE(db()->ExecuteSQL("CREATE TABLE seq (n INTEGER)").success);
  ASSERT_TRUE(db()->ExecuteSQL("INSERT INTO seq VALUES (1), (2), (3)").success);
  rows = {{"stale"}};
  // Rows 1 and 2 come back normally. For n = 3 the argument is the smallest 64-bit integer, which
  // has no positive counterpart, so SQLite's abs() raises an overflow error while stepping, not
  // while preparing. The two rows already read must be dropped again.
  auto broken = db()->QueryRows("SELECT CASE WHEN n < 3 THEN n ELSE abs(-9223372036854775807 - 1) END FROM seq", rows);
  EXPECT_FALSE(broken.success);
  EXPECT_TRUE(rows.empty());
}

TEST_F(HandlerTest, ExecuteSqlRunsOneStatementOnly) {
  ASSERT_TRUE(db()->Initialize(DbFile()).success);
  ASSERT_TRUE(db()->ExecuteSQL("CREATE TABLE alerts_copy (id TEXT)").success);
  // The text imitates a value pasted into a statement, with the trailing comment hiding the
  // leftover quote. The count below succeeds only if the table still exists, which shows that the
  // DROP did not run.
  auto stacked = db()->ExecuteSQL("DELETE FROM alerts_copy WHERE id = 'x'; DROP TABLE alerts_copy; --'");
  EXPECT_FALSE(stacked.success);
  EXPECT_EQ(stacked.error_message, "SQL execution failed");
  DbRows rows;
  EXPECT_TRUE(db()->QueryRows("SELECT COUNT(*) FROM alerts_copy", rows).success);
}

TEST_F(HandlerTest, BoundOperationsKeepValuesOutOfTheStatement) {
  ASSERT_TRUE(db()->Initialize(DbFile()).success);
  ASSERT_TRUE(db()->ExecuteSQL("CREATE TABLE t (id TEXT, n INTEGER, x REAL, z TEXT)").success);
  const std::string hostile = "x'; DROP TABLE t; --";
  auto insert = db()->ExecuteBound("INSERT INTO t VALUES (?, ?, ?, ?)", {hostile, std::int64_t{5}, 2.5, nullptr});
  ASSERT_TRUE(insert.success);
  EXPECT_EQ(insert.rows_affected, 1);
  DbRows rows;
  ASSERT_TRUE(db()->QueryRowsBound("SELECT id, n, x, z FROM t WHERE id = ?", {hostile}, rows).success);
  // DbRows holds each value as text: the integer 5 returns as "5" and the real 2.5 as "2.5", and
  // the bound NULL still fills its place, so column positions stay fixed.
  EXPECT_EQ(rows, (DbRows{{hostile, "5", "2.5", ""}}));
  // An UPDATE that matches no row reports 0 affected rows, not the count of the insert before it.
  EXPECT_EQ(db()->ExecuteBound("UPDATE t SET n = 1 WHERE id = ?", {std::string("other")}).rows_affected, 0);
  EXPECT_FALSE(db()->ExecuteBound("UPDATE t SET n = 1; DROP TABLE t", {}).success);
  EXPECT_FALSE(db()->ExecuteBound("UPDATE t SET n = ?", {}).success);  // parameter missing
}

TEST_F(HandlerTest, ExceptionInABodyIsAFailureWithCodeMinusOne) {
  ASSERT_TRUE(db()->Initialize(DbFile()).success);
  // SafeExecute has to catch what the body throws and pass on its what() text as the message. A
  // null body, tried below, ends in the same error code.
  auto result = db()->SafeExecute([]() -> DbResult { throw std::runtime_error("body broke"); }, "Test");
  EXPECT_EQ(result.error_code, kDbErrorException);
  EXPECT_EQ(result.error_message, "body broke");
  EXPECT_EQ(db()->SafeExecute(nullptr, "Empty").error_code, kDbErrorException);
}

TEST_F(HandlerTest, FiveFailuresTriggerARecoveryThatKeepsTheDatabaseUsable) {
  ASSERT_TRUE(db()->Initialize(DbFile()).success);
  ASSERT_TRUE(db()->ExecuteSQL("CREATE TABLE t (v INTEGER)").success);
  DbRows rows;
  // Five failed queries in a row are the trigger. They fail on a table that does not exist, so the
  // file itself stays healthy.
  for (int i = 0; i < 5; ++i) EXPECT_FALSE(db()->QueryRows("SELECT * FROM missing", rows).success);
  // The sixth call runs the recovery first, then its own body.
  ASSERT_TRUE(db()->ExecuteSQL("INSERT INTO t VALUES (1)").success);
  ASSERT_TRUE(db()->QueryRows("SELECT v FROM t", rows).success);
  // Exactly one row: the statement that set off the recovery was neither lost nor run twice.
  EXPECT_EQ(rows.size(), 1u);
}

TEST_F(HandlerTest, RecoveryTriggeredOnTheWriterThreadDoesNotStrandTheQueue) {
  ASSERT_TRUE(db()->Initialize(DbFile()).success);
  ASSERT_TRUE(db()->ExecuteSQL("CREATE TABLE t (v INTEGER)").success);
  // Atomic because the writer thread sets it while the test thread reads it.
  std::atomic<bool> recovered{false};
  db()->QueueWriteOperation([&] {
    DbRows rows;
    // These calls run inside a queued task, so the recovery starts on the writer thread itself. If
    // it waited for that thread to finish, it would wait for its own caller and the queue would
    // never drain.
    for (int i = 0; i < 5; ++i) db()->QueryRows("SELECT * FROM missing", rows);
    recovered = db()->ExecuteSQL("INSERT INTO t VALUES (1)").success;  // recovery runs here
  });
  ASSERT_TRUE(queue()->WaitForDrain(20000));
  EXPECT_TRUE(recovered);
  EXPECT_TRUE(queue()->IsRunning());
  // A task queued after the recovery shows that the writer still takes new work, not only that it
  // claims to be running.
  db()->ExecuteQueuedSQL("INSERT INTO t VALUES (2)");
  ASSERT_TRUE(queue()->WaitForDrain(5000));
  DbRows rows;
  ASSERT_TRUE(db()->QueryRows("SELECT v FROM t ORDER BY v", rows).success);
  EXPECT_EQ(rows, (DbRows{{"1"}, {"2"}}));
}

TEST_F(HandlerTest, TasksQueuedWhileTheConnectionIsRecoveredWaitForItAndAllRun) {
  ASSERT_TRUE(db()->Initialize(DbFile()).success);
  ASSERT_TRUE(db()->ExecuteSQL("CREATE TABLE t (v INTEGER)").success);
  std::atomic<bool> recovered{false};
  std::thread recovery([&] { recovered = db()->RecoverConnection().success; });
  // Holds the test until the recovery has closed the connection, so that the tasks below are
  // queued in the gap before it is open again.
  ASSERT_TRUE(vantorix::testing::WaitUntil([&] { return !manager()->IsOpen(); }, std::chrono::seconds(10)));
  // Tasks that use the connection directly, as the batch writers do.
  std::atomic<int> written{0};
  for (int i = 0; i < 5; ++i) {
    // The loop variable is captured by value because the task runs after its iteration has ended;
    // the counter outlives the drain and may be shared by reference.
    db()->QueueWriteOperation([this, i, &written] {
      auto statement = manager()->CreateStatement("INSERT INTO t VALUES (?)");
      if (statement && statement->BindInt(1, i) && statement->Execute()) ++written;
    });
  }
  recovery.join();
  ASSERT_TRUE(recovered);
  ASSERT_TRUE(queue()->WaitForDrain(10000));
  // A task that ran while the connection was closed would get no statement and leave the counter
  // below 5. The separate count then confirms that the rows reached the file.
  EXPECT_EQ(written.load(), 5);
  RawDb other(DbFile());
  EXPECT_EQ(other.Count("t"), 5);
}

TEST_F(HandlerTest, NoRecoveryStartsOnceShutdownHasBegun) {
  ASSERT_TRUE(db()->Initialize(DbFile()).success);
  std::promise<void> release;
  // A shared_future can be copied, and so can a lambda that holds one; capturing a plain future
  // would make the task move-only.
  std::shared_future<void> released = release.get_future().share();
  // This task blocks the writer until the promise is set, which keeps Shutdown in its drain phase
  // for as long as the test needs.
  db()->QueueWriteOperation([released] { released.wait(); });
  std::thread shutdown([this] { db()->Shutdown(); });
  ASSERT_TRUE(vantorix::testing::WaitUntil([&] { return db()->IsShuttingDown(); }, std::chrono::seconds(10)));
  // During the drain and after the close: refused, and the writer stays stopped.
  EXPECT_EQ(db()->EmergencyRecovery().error_code, kDbErrorEmergencyShutdown);
  // Must come after the refusal check above: released earlier, the shutdown might already be over
  // and the drain phase would go untested.
  release.set_value();
  shutdown.join();
  EXPECT_FALSE(db()->RecoverConnection().success);
  EXPECT_FALSE(db()->EmergencyRecovery().success);
  EXPECT_FALSE(queue()->IsRunning());
  EXPECT_FALSE(manager()->IsOpen());
}

TEST_F(HandlerTest, ShutdownWaitsForQueuedTasksThatUseTheFacade) {
  ASSERT_TRUE(db()->Initialize(DbFile()).success);
  ASSERT_TRUE(db()->ExecuteSQL("CREATE TABLE t (v INTEGER)").success);
  for (int i = 0; i < 10; ++i) {
    // Each task calls back into the facade. Those still queued when Shutdown begins must be let
    // through until the queue is empty, or fewer than 10 rows would be found.
    db()->QueueWriteOperation([this, i] { db()->ExecuteBound("INSERT INTO t VALUES (?)", {std::int64_t{i}}); });
  }
  ASSERT_TRUE(db()->Shutdown().success);
  RawDb other(DbFile());
  EXPECT_EQ(other.Count("t"), 10);
}

TEST_F(HandlerTest, RunOnWriterAndWaitReturnsTheTaskResultFromEveryThread) {
  ASSERT_TRUE(db()->Initialize(DbFile()).success);
  EXPECT_TRUE(db()->RunOnWriterAndWait([] { return true; }, 5000, "test"));
  EXPECT_FALSE(db()->RunOnWriterAndWait([] { return false; }, 5000, "test"));
  std::atomic<bool> nested{false};
  // Called from the writer thread, a nested task queued behind its own caller could not start
  // before the 100 ms ran out. A true result shows that it ran without that wait.
  db()->QueueWriteOperation([&] { nested = db()->RunOnWriterAndWait([] { return true; }, 100, "nested"); });
  ASSERT_TRUE(queue()->WaitForDrain(5000));
  EXPECT_TRUE(nested);
}

// ---- damaged, locked and read-only files

struct DamagedFile {
  // Becomes the suffix of the generated test name, so it must be unique and hold only letters,
  // digits or underscores.
  const char* name;
  // When true, the damaged file lies at the ProgramData path below the temp folder and Initialize
  // is not told where it is, so the facade has to arrive at that path itself.
  bool default_path;
};

class DamagedFileTest : public FacadeTest, public ::testing::WithParamInterface<DamagedFile> {};

TEST_P(DamagedFileTest, GarbageFileIsSetAsideWithItsCompanionsAndReplaced) {
  const std::string path =
      GetParam().default_path ? (dir_.path() / "ProgramData/Vantorix/database/vantorix.db").string() : DbFile();
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  // 8192 repeated letters lack the header that every SQLite file starts with, so the content
  // cannot be taken for a database.
  WriteFile(path, std::string(8192, 'G'));
  // SQLite finds the -wal and -shm files by the database's name. Left behind, they would be taken
  // as belonging to the fresh file, so they have to move together with the main one.
  WriteFile(path + "-wal", "wal garbage");
  WriteFile(path + "-shm", "shm garbage");

  ASSERT_TRUE(db()->Initialize(GetParam().default_path ? "" : path).success);
  EXPECT_TRUE(db()->ExecuteSQL("CREATE TABLE fresh (v INTEGER)").success);
  int ok = 0;
  // The check gives a single row reading 'ok' for a sound file and other rows for problems, so the
  // count must be 1.
  EXPECT_TRUE(
      db()->QuerySingleInt("SELECT COUNT(*) FROM pragma_integrity_check WHERE integrity_check = 'ok'", ok).success);
  EXPECT_EQ(ok, 1);

  std::vector<std::string> aside;
  for (const auto& entry : std::filesystem::directory_iterator(std::filesystem::path(path).parent_path())) {
    const std::string name = entry.path().filename().string();
    if (name.find(".corrupted") != std::string::npos) aside.push_back(name);
  }
  // Directory order is unspecified. After sorting, the bare name comes first because it is a
  // prefix of the others, then -shm, then -wal.
  std::sort(aside.begin(), aside.end());
  ASSERT_EQ(aside.size(), 3u);
  const std::string base = std::filesystem::path(path).filename().string() + ".corrupted";
  EXPECT_EQ(aside[0], base);
  EXPECT_EQ(aside[1], base + "-shm");
  EXPECT_EQ(aside[2], base + "-wal");
}

INSTANTIATE_TEST_SUITE_P(Paths, DamagedFileTest,
                         ::testing::Values(DamagedFile{"named", false}, DamagedFile{"default", true}),
                         [](const auto& test) { return std::string(test.param.name); });

TEST_F(HandlerTest, LockedFileIsNeverSetAside) {
  {
    sqlite3* raw = nullptr;
    sqlite3_open(DbFile().c_str(), &raw);
    sqlite3_exec(raw, "CREATE TABLE keep (v INTEGER); INSERT INTO keep VALUES (1);", nullptr, nullptr, nullptr);
    sqlite3_close(raw);
  }
  SqliteCli cli(DbFile());
  ASSERT_TRUE(cli.Started());
  // Another process now holds the exclusive lock. Run returns only after the marker has been
  // printed, so the transaction has been processed before Initialize is tried.
  ASSERT_TRUE(cli.Run("BEGIN EXCLUSIVE; INSERT INTO keep VALUES (2);"));
  // Keeps the expected failure quick: the open gives up after about 50 ms of waiting for the lock.
  manager()->SetBusyTimeoutMs(50);
  EXPECT_FALSE(db()->Initialize(DbFile()).success);
  EXPECT_TRUE(std::filesystem::exists(DbFile()));
  for (const auto& entry : std::filesystem::directory_iterator(dir_.path())) {
    EXPECT_EQ(entry.path().filename().string().find("corrupted"), std::string::npos) << entry.path();
  }
  // Releases the lock so the file can be read again and discards row 2, which is why the count
  // must be 1.
  ASSERT_TRUE(cli.Run("ROLLBACK;"));
  RawDb other(DbFile());
  EXPECT_EQ(other.Count("keep"), 1);
}

TEST_F(HandlerTest, ReadOnlyFileIsNeverSetAside) {
  {
    sqlite3* raw = nullptr;
    sqlite3_open(DbFile().c_str(), &raw);
    sqlite3_exec(raw, "CREATE TABLE keep (v INTEGER); INSERT INTO keep VALUES (1);", nullptr, nullptr, nullptr);
    sqlite3_close(raw);
  }
  // Root ignores permission bits: make the file and its folder immutable.
  const bool root = ::geteuid() == 0;
  auto run = [](const std::string& command) { return std::system(command.c_str()) == 0; };
  if (root) {
    if (!run("chattr +i '" + DbFile() + "' '" + dir_.path().string() + "' 2>/dev/null")) {
      GTEST_SKIP() << "chattr is not available here";
    }
  } else {
    std::filesystem::permissions(DbFile(), std::filesystem::perms::owner_read);
    // Without write permission on the folder, no file in it can be created, renamed or removed, so
    // neither a journal nor a set-aside copy is possible.
    std::filesystem::permissions(dir_.path(), std::filesystem::perms::owner_read | std::filesystem::perms::owner_exec);
  }
  // The result is stored and checked later, because the permissions have to be restored first; a
  // fatal assertion here would leave a folder that cannot be cleaned up.
  const bool opened = db()->Initialize(DbFile()).success;
  db()->Shutdown();
  if (root) {
    run("chattr -i '" + DbFile() + "' '" + dir_.path().string() + "'");
  } else {
    std::filesystem::permissions(dir_.path(), std::filesystem::perms::owner_all);
    std::filesystem::permissions(DbFile(), std::filesystem::perms::owner_all);
  }
  EXPECT_FALSE(opened);
  for (const auto& entry : std::filesystem::directory_iterator(dir_.path())) {
    EXPECT_EQ(entry.path().filename().string().find("corrupted"), std::string::npos) << entry.path();
  }
  RawDb other(DbFile());
  EXPECT_EQ(other.Count("keep"), 1);
}

}  // namespace
}  // namespace Vantorix::Database::testing
