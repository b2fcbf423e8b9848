// The bounded request pool: its cap, its refusals, its shut-down and its
// idle workers' exit.

#include "Bridge/browser/http-server/request_workers.h"

#include <atomic>
#include <condition_variable>
#include <mutex>

#include <gtest/gtest.h>

#include "Platform/thread_name.h"
#include "support/wait_until.h"

namespace vantorix::service {
namespace {

using namespace std::chrono_literals;
using vantorix::testing::WaitUntil;

// A gate the tasks wait at until the test opens it.
class Latch {
 public:
  // The flag is set under the mutex and never goes back to false, so a task that reaches Wait
  // after Open passes straight through.
  void Open() {
    std::lock_guard lock(mutex_);
    open_ = true;
    cv_.notify_all();
  }
  void Wait() {
    std::unique_lock lock(mutex_);
    // The predicate covers both a wake-up without a cause and an Open that came first; a bare wait
    // would sleep through a notification sent before it began.
    cv_.wait(lock, [this] { return open_; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  bool open_ = false;
};

TEST(RequestWorkers, TakesUpToTheCapAndRefusesBeyond) {
  RequestWorkers workers(3, 30s, "test-worker");
  Latch latch;
  std::atomic<int> started{0};
  std::atomic<int> finished{0};
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(workers.TrySubmit([&] {
      ++started;
      latch.Wait();
      ++finished;
    }));
  }
  EXPECT_FALSE(workers.TrySubmit([] {}));  // all three busy: refused at once, not queued
  ASSERT_TRUE(WaitUntil([&] { return started == 3; }, 5s));
  EXPECT_EQ(workers.InFlight(), 3u);
  EXPECT_EQ(workers.Workers(), 3u);
  latch.Open();
  // InFlight falls to zero only once the tasks have returned, so finished can be compared on the
  // next line without a wait of its own.
  ASSERT_TRUE(WaitUntil([&] { return workers.InFlight() == 0; }, 5s));
  EXPECT_EQ(finished, 3);
  // The workers are reused: no thread beyond the cap ever exists.
  for (int round = 0; round < 50; ++round) {
    std::atomic<int> done{0};
    int taken = 0;
    // A task raises done before its worker is free again, so the next round may start with a
    // worker still counted busy and be refused. The wait is therefore for the number taken, not
    // for 3.
    for (int i = 0; i < 3; ++i) taken += workers.TrySubmit([&] { ++done; }) ? 1 : 0;
    ASSERT_TRUE(WaitUntil([&] { return done == taken; }, 5s));
    EXPECT_LE(workers.Workers(), 3u);
  }
}

TEST(RequestWorkers, ShutdownWaitsForTasksThenCutsTheOverdueShort) {
  RequestWorkers workers(4, 30s, "test-worker");
  Latch quick_release;
  Latch stuck;
  std::atomic<int> running{0};
  ASSERT_TRUE(workers.TrySubmit([&] {
    ++running;
    quick_release.Wait();
  }));
  ASSERT_TRUE(workers.TrySubmit([&] {
    ++running;
    stuck.Wait();  // ends only when the overdue callback cuts it short
  }));
  // Both tasks must be inside their latches before one is released; exactly one is then left to
  // outlast the 200 ms.
  ASSERT_TRUE(WaitUntil([&] { return running == 2; }, 5s));
  quick_release.Open();
  int overdue_calls = 0;
  const auto start = std::chrono::steady_clock::now();
  // Only this callback opens stuck, so the zero counts below show that Shutdown also waited for
  // the task it had cut short.
  workers.Shutdown(200ms, [&] {
    ++overdue_calls;
    stuck.Open();
  });
  EXPECT_GE(std::chrono::steady_clock::now() - start, 200ms);
  EXPECT_EQ(overdue_calls, 1);
  EXPECT_EQ(workers.InFlight(), 0u);
  EXPECT_EQ(workers.Workers(), 0u);
  EXPECT_FALSE(workers.TrySubmit([] {}));  // shut down: takes nothing more

  RequestWorkers idle(2, 30s, "test-worker");
  int idle_overdue = 0;
  idle.Shutdown(5s, [&] { ++idle_overdue; });
  EXPECT_EQ(idle_overdue, 0);
}

TEST(RequestWorkers, IdleWorkersEndAndNewOnesStartOnDemand) {
  RequestWorkers workers(2, 50ms, "test-worker");
  std::atomic<int> done{0};
  ASSERT_TRUE(workers.TrySubmit([&] { ++done; }));
  // Waiting for the worker count to reach zero, not just for the task, means the next submission
  // has to start a new thread.
  ASSERT_TRUE(WaitUntil([&] { return done == 1 && workers.Workers() == 0; }, 5s));
  ASSERT_TRUE(workers.TrySubmit([&] { ++done; }));
  ASSERT_TRUE(WaitUntil([&] { return done == 2; }, 5s));
}

TEST(RequestWorkers, ATaskThatThrowsDoesNotEndItsWorkerAndWorkersCarryTheirName) {
  RequestWorkers workers(1, 30s, "vx-http-worker");
  ASSERT_TRUE(workers.TrySubmit([] { throw std::runtime_error("boom"); }));
  // The cap is one, so the second task is taken only if the throw still gave the worker's slot
  // back.
  ASSERT_TRUE(WaitUntil([&] { return workers.InFlight() == 0; }, 5s));
  std::atomic<bool> ran{false};
  std::string name;
  ASSERT_TRUE(workers.TrySubmit([&] {
    name = platform::CurrentThreadName();
    // Set after name: the atomic store publishes the string, so the test thread may read it once
    // it sees true.
    ran = true;
  }));
  ASSERT_TRUE(WaitUntil([&] { return ran.load(); }, 5s));
  EXPECT_EQ(name, "vx-http-worker");
}

}  // namespace
}  // namespace vantorix::service
