#include "Core/database/db_write_queue.h"

#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include "db_test_support.h"
#include "support/wait_until.h"

namespace Vantorix::Database::testing {
namespace {

class WriteQueueTest : public FacadeTest {};

TEST_F(WriteQueueTest, RefusesTasksWhileNotRunning) {
  std::atomic<int> ran{0};
  queue()->EnqueueWrite([&] { ++ran; });
  queue()->Start();
  queue()->Stop();
  queue()->EnqueueWrite([&] { ++ran; });
  EXPECT_EQ(ran, 0);
  EXPECT_TRUE(queue()->WaitForDrain(0));  // a stopped queue counts as drained
}

TEST_F(WriteQueueTest, RunsTasksInOrderAndSurvivesFailingOnes) {
  queue()->Start();
  std::vector<int> order;
  queue()->EnqueueWrite([&] { order.push_back(1); });
  queue()->EnqueueWrite([] { throw std::runtime_error("task failure"); });
  queue()->EnqueueWrite(nullptr);
  queue()->EnqueueWrite([&] { order.push_back(2); });
  const auto failed_before = queue()->FailedCount();
  ASSERT_TRUE(queue()->WaitForDrain(5000));
  EXPECT_EQ(order, (std::vector<int>{1, 2}));
  EXPECT_EQ(queue()->FailedCount() - failed_before, 2u);
}

TEST_F(WriteQueueTest, StopDuringTheStartDelayStillRunsEveryQueuedTask) {
  queue()->SetStartDelay(std::chrono::milliseconds(3000));
  queue()->Start();
  std::atomic<int> ran{0};
  for (int i = 0; i < 20; ++i) queue()->EnqueueWrite([&] { ++ran; });
  const auto started = std::chrono::steady_clock::now();
  queue()->Stop();
  EXPECT_EQ(ran, 20);
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(2500));
}

TEST_F(WriteQueueTest, TaskEnqueuedWhileStoppingIsRunOrRefusedNeverStranded) {
  queue()->Start();
  std::atomic<int> accepted_runs{0};
  std::atomic<bool> stop_started{false};
  // A task that keeps the worker busy while Stop begins, and producers that
  // race with it.
  queue()->EnqueueWrite([&] { std::this_thread::sleep_for(std::chrono::milliseconds(50)); });
  std::thread producer([&] {
    while (!stop_started) std::this_thread::yield();
    for (int i = 0; i < 200; ++i) queue()->EnqueueWrite([&] { ++accepted_runs; });
  });
  stop_started = true;
  queue()->Stop();
  producer.join();
  const int after_stop = accepted_runs;
  queue()->Start();  // anything stranded in the FIFO would run now
  ASSERT_TRUE(queue()->WaitForDrain(5000));
  queue()->Stop();
  EXPECT_EQ(accepted_runs, after_stop);
}

TEST_F(WriteQueueTest, StopAndWaitFromATaskAreRefused) {
  queue()->Start();
  std::atomic<bool> waited{true};
  queue()->EnqueueWrite([&] {
    waited = queue()->WaitForDrain(100);
    queue()->Stop();
  });
  ASSERT_TRUE(queue()->WaitForDrain(5000));
  EXPECT_FALSE(waited);
  EXPECT_TRUE(queue()->IsRunning());
  std::atomic<int> ran{0};
  queue()->EnqueueWrite([&] { ++ran; });
  ASSERT_TRUE(queue()->WaitForDrain(5000));
  EXPECT_EQ(ran, 1);
}

TEST_F(WriteQueueTest, IdleWorkerCheckpointsTheLogIntoTheDatabaseFile) {
  ASSERT_TRUE(db()->Initialize(DbFile()).success);
  ASSERT_TRUE(manager()->ExecuteSQL("CREATE TABLE t (v BLOB);"));
  // About 700 KB of log, above the emergency threshold, written in one go.
  ASSERT_TRUE(manager()->ExecuteTransaction([&] {
    for (int i = 0; i < 170; ++i) manager()->ExecuteSQL("INSERT INTO t VALUES (randomblob(4000));");
    return true;
  }));
  ASSERT_GT(std::filesystem::file_size(DbFile() + "-wal"), 524288u);
  // The checkpoint copies the pages into the database file.
  EXPECT_TRUE(vantorix::testing::WaitUntil([&] { return std::filesystem::file_size(DbFile()) >= 600000; },
                                           std::chrono::seconds(10)))
      << std::filesystem::file_size(DbFile());
  // The emergency sequence restores the timeout the connection was opened with.
  auto st = manager()->CreateStatement("PRAGMA busy_timeout;");
  ASSERT_TRUE(st->Step());
  EXPECT_EQ(st->ColumnInt(0), manager()->BusyTimeoutMs());
}

TEST_F(WriteQueueTest, LogWrittenOutsideTheQueueIsCheckpointedOnceTheWriterHasSettled) {
  // Synchronous operations commit on their callers' threads; the idle writer
  // must still see the log grow after it found nothing left to checkpoint.
  ASSERT_TRUE(db()->Initialize(DbFile()).success);
  ASSERT_TRUE(manager()->ExecuteSQL("CREATE TABLE t (v BLOB);"));
  const auto write_batch = [&] {  // about 200 KB of log, inside the regular band
    return manager()->ExecuteTransaction([&] {
      for (int i = 0; i < 50; ++i) manager()->ExecuteSQL("INSERT INTO t VALUES (randomblob(4000));");
      return true;
    });
  };
  const auto database_bytes = [&] { return std::filesystem::file_size(DbFile()); };
  ASSERT_TRUE(write_batch());
  ASSERT_TRUE(vantorix::testing::WaitUntil([&] { return database_bytes() >= 200000; }, std::chrono::seconds(10)))
      << database_bytes();
  ASSERT_TRUE(write_batch());
  EXPECT_TRUE(vantorix::testing::WaitUntil([&] { return database_bytes() >= 400000; }, std::chrono::seconds(10)))
      << database_bytes();
}

}  // namespace
}  // namespace Vantorix::Database::testing
