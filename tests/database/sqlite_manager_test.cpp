#include "Core/database/sqlite_manager.h"

#include <gtest/gtest.h>

#include "db_test_support.h"

namespace Vantorix::Database::testing {
namespace {

using ManagerTest = FacadeTest;

TEST_F(ManagerTest, OpensInWalModeWithTheConnectionPragmas) {
  ASSERT_TRUE(manager()->Initialize(DbFile()));
  auto value = [&](const std::string& pragma) {
    auto st = manager()->CreateStatement("PRAGMA " + pragma + ";");
    return st && st->Step() ? st->ColumnText(0) : std::string("<none>");
  };
  // page_size and auto_vacuum have no effect on a file once it is in WAL mode.
  struct Case {
    const char* pragma;
    const char* expected;
  } cases[] = {
      {"journal_mode", "wal"},
      {"synchronous", "1"},
      {"busy_timeout", "10000"},
      {"cache_size", "-64000"},
      {"temp_store", "2"},
      {"mmap_size", "268435456"},
      {"wal_autocheckpoint", "1000"},
      {"journal_size_limit", "4194304"},
      {"foreign_keys", "1"},
  };
  // SQLite answers in numbers: synchronous 1 is NORMAL, temp_store 2 is MEMORY, and a negative
  // cache_size counts KiB instead of pages.
  for (const auto& c : cases) EXPECT_EQ(value(c.pragma), c.expected) << c.pragma;
  EXPECT_EQ(manager()->GetCurrentPath(), DbFile());
  EXPECT_TRUE(std::filesystem::is_directory(dir_.path() / "backup"));
}

TEST_F(ManagerTest, EmptyPathUsesTheDataFolderUnderTheProgramDataRoot) {
  ASSERT_TRUE(manager()->Initialize(""));
  const auto expected = dir_.path() / "ProgramData" / "Vantorix" / "database" / "vantorix.db";
  EXPECT_EQ(manager()->GetCurrentPath(), expected.string());
  EXPECT_TRUE(std::filesystem::exists(expected));
  // A second Initialize while ready changes nothing, even with another path.
  EXPECT_TRUE(manager()->Initialize(DbFile()));
  EXPECT_EQ(manager()->GetCurrentPath(), expected.string());
}

TEST_F(ManagerTest, ClosedManagerFailsSoftly) {
  EXPECT_FALSE(manager()->ExecuteSQL("SELECT 1;"));
  EXPECT_EQ(manager()->CreateStatement("SELECT 1"), nullptr);
  EXPECT_EQ(manager()->GetLastInsertRowId(), -1);
  EXPECT_EQ(manager()->GetLastError(), "Database not initialized");
  EXPECT_FALSE(manager()->PerformCheckpoint("PASSIVE").success);
}

TEST_F(ManagerTest, InvalidStatementFailsEveryOperationSoftly) {
  ASSERT_TRUE(manager()->Initialize(DbFile()));
  auto st = manager()->CreateStatement("SELECT nothing FROM missing_table");
  // Bad SQL on an open database still yields an object, unlike the null pointer from a closed
  // manager, so callers have to check both the pointer and IsPrepared.
  ASSERT_NE(st, nullptr);
  EXPECT_FALSE(st->IsPrepared());
  EXPECT_FALSE(st->BindInt(1, 3));
  EXPECT_FALSE(st->Step());
  EXPECT_EQ(st->ColumnText(0), "");
  EXPECT_TRUE(st->Failed());
}

TEST_F(ManagerTest, BindTextStopsAtAnEmbeddedNul) {
  ASSERT_TRUE(manager()->Initialize(DbFile()));
  auto st = manager()->CreateStatement("SELECT ?");
  // The explicit length 5 is needed: built from the literal alone, the string would already end at
  // the NUL and the test would prove nothing.
  ASSERT_TRUE(st->BindText(1, std::string("ab\0cd", 5)));
  ASSERT_TRUE(st->Step());
  EXPECT_EQ(st->ColumnText(0), "ab");
}

TEST_F(ManagerTest, FailedMultiStatementTextLeavesNoOpenTransaction) {
  ASSERT_TRUE(manager()->Initialize(DbFile()));
  ASSERT_TRUE(manager()->ExecuteSQL("CREATE TABLE t (v INTEGER);"));
  // BEGIN and the first insert succeed, the second insert fails and COMMIT is never reached, so
  // the transaction stays open unless the manager rolls it back.
  EXPECT_FALSE(manager()->ExecuteSQL(
      "BEGIN TRANSACTION;\nINSERT INTO t VALUES (1);\nINSERT INTO missing VALUES (2);\nCOMMIT;\n"));
  // The connection is back in autocommit: a later write is committed and
  // visible to another connection, and the failed text left no row.
  ASSERT_TRUE(manager()->ExecuteSQL("INSERT INTO t VALUES (3);"));
  RawDb other(DbFile());
  EXPECT_EQ(other.Scalar("SELECT group_concat(v) FROM t"), "3");
  EXPECT_TRUE(manager()->ExecuteSQL("BEGIN; INSERT INTO t VALUES (4); COMMIT;"));
  // Rows 3 and 4 are the two; row 1 went with the rollback.
  EXPECT_EQ(other.Count("t"), 2);
}

TEST_F(ManagerTest, SingleStatementModeRefusesStackedStatements) {
  ASSERT_TRUE(manager()->Initialize(DbFile()));
  ASSERT_TRUE(manager()->ExecuteSQL("CREATE TABLE t (v TEXT);"));
  // The whole text is refused before its first statement takes effect: 'x' is missing from the
  // final result, not just the DROP.
  EXPECT_FALSE(manager()->ExecuteSingleStatement("INSERT INTO t VALUES ('x'); DROP TABLE t;"));
  // A comment and white space after the semicolon do not count as a second statement.
  EXPECT_TRUE(manager()->ExecuteSingleStatement("INSERT INTO t VALUES ('y');  -- trailing comment\n"));
  RawDb other(DbFile());
  EXPECT_EQ(other.Scalar("SELECT group_concat(v) FROM t"), "y");
}

TEST_F(ManagerTest, TransactionRollsBackOnFalseAndOnException) {
  ASSERT_TRUE(manager()->Initialize(DbFile()));
  ASSERT_TRUE(manager()->ExecuteSQL("CREATE TABLE t (v INTEGER);"));
  // The insert itself succeeds; only the returned false asks for the rollback.
  EXPECT_FALSE(
      manager()->ExecuteTransaction([&] { return manager()->ExecuteSQL("INSERT INTO t VALUES (1);") && false; }));
  // The exception must not leave ExecuteTransaction; it is turned into false after the rollback.
  // The return type is spelled out because the body has no return statement to deduce it from.
  EXPECT_FALSE(manager()->ExecuteTransaction([&]() -> bool {
    manager()->ExecuteSQL("INSERT INTO t VALUES (2);");
    throw std::runtime_error("boom");
  }));
  EXPECT_TRUE(manager()->ExecuteTransaction([&] { return manager()->ExecuteSQL("INSERT INTO t VALUES (3);"); }));
  RawDb other(DbFile());
  EXPECT_EQ(other.Scalar("SELECT group_concat(v) FROM t"), "3");
}

TEST_F(ManagerTest, CheckpointOfAnEmptyLogSucceeds) {
  ASSERT_TRUE(manager()->Initialize(DbFile()));
  ASSERT_TRUE(manager()->ExecuteSQL("CREATE TABLE t (v INTEGER); INSERT INTO t VALUES (1);"));
  // TRUNCATE empties the log, so the PASSIVE checkpoint that follows has 0 frames to report and
  // must still count as a success.
  EXPECT_TRUE(manager()->PerformCheckpoint("TRUNCATE").success);
  const auto result = manager()->PerformCheckpoint("PASSIVE");
  EXPECT_TRUE(result.success);
  EXPECT_EQ(result.log_frames, 0);
  EXPECT_FALSE(manager()->PerformCheckpoint("PASSIVE); DROP TABLE t; --").success);
}

TEST_F(ManagerTest, BusyWriteFailsAfterThreeAttemptsWhileAnotherProcessHoldsTheLock) {
  ASSERT_TRUE(manager()->Initialize(DbFile()));
  ASSERT_TRUE(manager()->ExecuteSQL("CREATE TABLE t (v INTEGER);"));
  // With the usual 10000 ms, each attempt would wait ten seconds for the lock before giving up.
  manager()->SetBusyTimeoutMs(50);
  SqliteCli cli(DbFile());
  ASSERT_TRUE(cli.Started());
  ASSERT_TRUE(cli.Run("BEGIN EXCLUSIVE; INSERT INTO t VALUES (99);"));
  const auto started = std::chrono::steady_clock::now();
  EXPECT_FALSE(manager()->ExecuteSQL("INSERT INTO t VALUES (1);"));
  const auto took = std::chrono::steady_clock::now() - started;
  // The sum is reached only if a pause follows the third attempt as well; two pauses would give
  // 300 ms. Lock waits come on top, so only a lower bound is checked.
  EXPECT_GE(took, std::chrono::milliseconds(600));  // 100 + 200 + 300 ms of retry sleeps
  ASSERT_TRUE(cli.Run("COMMIT;"));
  EXPECT_TRUE(manager()->ExecuteSQL("INSERT INTO t VALUES (2);"));
  RawDb other(DbFile());
  // 99 comes from the other process and 2 from the write after its commit; the refused 1 must not
  // appear later.
  EXPECT_EQ(other.Scalar("SELECT group_concat(v) FROM t"), "99,2");
}

TEST_F(ManagerTest, ABusyRetryRunsOnlyTheStatementThatWasBusy) {
  ASSERT_TRUE(manager()->Initialize(DbFile()));
  ASSERT_TRUE(manager()->ExecuteSQL("CREATE TABLE t (v INTEGER); CREATE TEMP TABLE runs (n INTEGER);"));
  // With no timeout, a locked statement reports busy at once, leaving only the manager's own
  // retries.
  manager()->SetBusyTimeoutMs(0);
  SqliteCli cli(DbFile());
  ASSERT_TRUE(cli.Started());
  ASSERT_TRUE(cli.Run("BEGIN EXCLUSIVE; INSERT INTO t VALUES (99);"));
  // The first statement writes only this connection's temporary table, which
  // the other process's lock does not cover; the second is busy every time.
  EXPECT_FALSE(manager()->ExecuteSQL("INSERT INTO temp.runs VALUES (1); INSERT INTO t VALUES (1);"));
  ASSERT_TRUE(cli.Run("COMMIT;"));
  // A temporary table is visible only to the connection that made it, so this count cannot be read
  // through RawDb.
  auto count = manager()->CreateStatement("SELECT COUNT(*) FROM temp.runs");
  ASSERT_TRUE(count && count->Step());
  // Repeating the whole text on each of three attempts would leave 3 rows here.
  EXPECT_EQ(count->ColumnInt64(0), 1);  // not run again with each retry of the second
  RawDb other(DbFile());
  EXPECT_EQ(other.Scalar("SELECT group_concat(v) FROM t"), "99");
}

}  // namespace
}  // namespace Vantorix::Database::testing
