// The periodic workers' schedules and guards, driven by a simulated clock.

#include "Core/service-engine/periodic_workers.h"

#include <algorithm>
#include <chrono>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "Core/service-engine/worker_threads.h"
#include "Core/service-engine/worker_wake.h"
#include "Core/shared-utils/service_flags.h"
#include "Platform/thread_name.h"

namespace Vantorix {
namespace {

using Duration = std::chrono::steady_clock::duration;
using namespace std::chrono_literals;
using Database::DbResult;
using Database::DiskSmartData;

DbResult Ok(int rows = 0) {
  DbResult r;
  r.success = true;
  r.rows_affected = rows;
  return r;
}

// A clock that advances by every sleep and sets the stop flag at stop_at; a
// sleep under way then ends there, as the workers' sleeps end at once when
// they are woken for the stop.
struct Simulation {
  ManualClock clock;
  const Clock::SteadyTime start = clock.SteadyNow();
  Duration stop_at = 0s;
  std::vector<Duration> calls;  // when a job ran, since the start
  int sleeps = 0;

  Duration Elapsed() const { return clock.SteadyNow() - start; }

  WorkerHooks Hooks() {
    WorkerHooks hooks;
    hooks.clock = &clock;
    hooks.sleep = [this](Duration d) {
      ++sleeps;
      // With stop_at at 901 s, a 300 s sleep asked for at 900 s moves the clock by 1 s. The inner
      // max keeps a sleep after the stop from moving the clock backwards.
      clock.Advance(std::min(d, std::max(Duration::zero(), stop_at - Elapsed())));
      if (Elapsed() >= stop_at) StopFlag().store(true);
    };
    // The job hooks copy this lambda, because the local is gone once Hooks returns. The copies
    // still hold the Simulation's address, so the Simulation must outlive the worker's run.
    auto record = [this] { calls.push_back(Elapsed()); };
    hooks.collect_smart = [record] {
      record();
      return std::vector<DiskSmartData>{};
    };
    hooks.store_smart = [](const std::vector<DiskSmartData>&) { return Ok(); };
    hooks.recalculate_baselines = [record] {
      record();
      return Ok();
    };
    hooks.clean_old_data = [record] {
      record();
      return Ok();
    };
    // The minute job does not record, so for the aggregation worker calls holds the daily runs
    // alone.
    hooks.aggregate_minute = [] { return Ok(); };
    hooks.aggregate_daily = [record] {
      record();
      return Ok();
    };
    return hooks;
  }
};

class PeriodicWorkers : public ::testing::Test {
 protected:
  // Both flags are process-wide and a simulated run ends with the stop flag set, so they are put
  // back before and after each test.
  void SetUp() override {
    StopFlag().store(false);
    RunningFlag().store(true);
  }
  void TearDown() override {
    StopFlag().store(false);
    RunningFlag().store(true);
  }
};

TEST_F(PeriodicWorkers, JobsRunOnTheirSchedulesFromTheWorkersStart) {
  // The sleep limits follow from the schedules. SMART can sleep three times for 300 s and once
  // more for the 1 s up to the stop, which makes 4. The clean-up wakes at 60, 120 and 135 s, which
  // makes 3. The 49 hours of aggregation hold 2940 minutes, and one more sleep is allowed.
  struct Case {
    const char* name;
    void (*body)(const WorkerHooks&);
    Duration stop_at;
    std::vector<Duration> expected;
    int max_sleeps;  // a worker wakes when a job is due (or for the stop), not every second
  } cases[] = {
      {"SMART", SmartThread, 901s, {300s, 600s, 900s}, 4},
      // The first recalculation an hour after the start, not after the 5-minute wait.
      {"BASELINE", BaselineThread, 121min + 1s, {60min, 120min}, 4},
      {"DB_CLEANUP", DbCleanupThread, 135s, {60s, 120s}, 3},
      // The minute job wakes it every minute.
      {"AGGREGATION daily", AggregationThread, 49h, {24h, 48h}, 49 * 60 + 1},
  };
  for (const Case& c : cases) {
    // The previous case left the flag set, and a worker started with it set would end without
    // running its job.
    StopFlag().store(false);
    Simulation sim;
    sim.stop_at = c.stop_at;
    c.body(sim.Hooks());
    EXPECT_EQ(sim.calls, c.expected) << c.name;
    EXPECT_LE(sim.sleeps, c.max_sleeps) << c.name;
  }
}

TEST_F(PeriodicWorkers, AStopDuringTheWaitEndsEveryWorkerWithoutAJob) {
  for (auto body : {SmartThread, BaselineThread, DbCleanupThread, AggregationThread, AlertThread}) {
    StopFlag().store(false);
    Simulation sim;
    // The stop comes before the first job in the schedules above, which is due at 60 s.
    sim.stop_at = 30s;
    body(sim.Hooks());
    EXPECT_TRUE(sim.calls.empty());
    EXPECT_LE(sim.Elapsed(), 40s);
  }
}

TEST_F(PeriodicWorkers, EveryKindOfExceptionIsCaughtAndTheScheduleGoesOn) {
  struct Case {
    const char* name;
    void (*body)(const WorkerHooks&);
    Duration stop_at;
  } cases[] = {{"SMART", SmartThread, 601s},
               {"BASELINE", BaselineThread, 121min},
               {"DB_CLEANUP", DbCleanupThread, 125s},
               {"AGGREGATION", AggregationThread, 125s}};
  for (const Case& c : cases) {
    // A handler for std::exception alone would let the thrown int escape, and an exception that
    // leaves a thread's function ends the process.
    for (bool standard : {true, false}) {
      StopFlag().store(false);
      Simulation sim;
      sim.stop_at = c.stop_at;
      int runs = 0;
      // Counts before it throws, so runs tells how often the worker tried the job.
      auto thrower = [&runs, standard]() -> DbResult {
        ++runs;
        if (standard) throw std::runtime_error("boom");
        throw 42;
      };
      WorkerHooks hooks = sim.Hooks();
      // This hook returns disks and not a DbResult, so the thrower is wrapped; the return after it
      // is never reached.
      hooks.collect_smart = [thrower]() -> std::vector<DiskSmartData> {
        thrower();
        return {};
      };
      hooks.recalculate_baselines = thrower;
      hooks.clean_old_data = thrower;
      hooks.aggregate_minute = thrower;
      ASSERT_NO_THROW(c.body(hooks)) << c.name;
      // Each stop time leaves room for two due times, such as 300 and 600 s for SMART within 601
      // s. A count of 1 would mean that the first exception ended the schedule.
      EXPECT_EQ(runs, 2) << c.name << (standard ? " standard" : " other");
    }
  }
}

TEST_F(PeriodicWorkers, SmartStoresThenHandsEachDiskToTheEngineOnlyAfterASuccessfulStore) {
  for (bool store_ok : {true, false}) {
    StopFlag().store(false);
    Simulation sim;
    // Room for one run, at 300 s.
    sim.stop_at = 301s;
    WorkerHooks hooks = sim.Hooks();
    std::vector<DiskSmartData> disks(2);
    disks[0].drive_letter = "/";
    disks[1].drive_letter = "sdb";
    int stored = 0;
    std::vector<std::string> analysed;
    hooks.collect_smart = [&] { return disks; };
    hooks.store_smart = [&](const std::vector<DiskSmartData>& d) {
      stored += static_cast<int>(d.size());
      DbResult r = Ok(static_cast<int>(d.size()));
      // A failed store still reports its two rows, so a worker that went by rows_affected instead
      // of success would be caught here.
      r.success = store_ok;
      r.error_message = store_ok ? "" : "disk full";
      return r;
    };
    hooks.analyse_smart = [&](const DiskSmartData& d) { analysed.push_back(d.drive_letter); };
    SmartThread(hooks);
    EXPECT_EQ(stored, 2);
    EXPECT_EQ(analysed, store_ok ? (std::vector<std::string>{"/", "sdb"}) : std::vector<std::string>{});
  }
}

TEST(WorkerThreadsTest, AThreadThatCannotBeCreatedIsReportedAndTheOthersAreJoined) {
  int spawned = 0;
  // Takes the place of thread creation. The third call throws std::system_error, as std::thread
  // does when the system cannot start another thread.
  WorkerThreads workers([&spawned](std::function<void()> body) {
    if (++spawned == 3) throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
    return std::thread(std::move(body));
  });
  std::atomic<int> ran{0};
  EXPECT_TRUE(workers.Start("A", [&] { ++ran; }));
  EXPECT_TRUE(workers.Start("B", [&] { ++ran; }));
  EXPECT_FALSE(workers.Start("C", [&] { ++ran; }));
  EXPECT_EQ(workers.Running(), 2u);
  workers.JoinAll();
  // The body of C never ran. The count is final because both threads have been joined.
  EXPECT_EQ(ran.load(), 2);
  EXPECT_EQ(workers.Running(), 0u);
}

TEST(WorkerThreadsTest, EachWorkerRunsOnAThreadNamedAfterIt) {
  // A name is put in lower case, its underscores become hyphens and "vx-" goes in front.
  // SOFTWARE_MONITOR would give the 19 bytes of "vx-software-monitor", so the last four are cut.
  const struct {
    const char* worker;
    const char* thread;
  } kCases[] = {{"SMART", "vx-smart"},
                {"DB_CLEANUP", "vx-db-cleanup"},
                {"AGGREGATION", "vx-aggregation"},
                {"SOFTWARE_MONITOR", "vx-software-mon"},  // cut to the kernel's 15 bytes
                {"", "vx-"}};
  for (const auto& c : kCases) EXPECT_EQ(WorkerThreadName(c.worker), c.thread) << c.worker;

  WorkerThreads workers;
  std::string seen;
  ASSERT_TRUE(workers.Start("DB_CLEANUP", [&] { seen = vantorix::platform::CurrentThreadName(); }));
  // The worker writes seen without a lock; the join orders that write before the read below.
  workers.JoinAll();
  EXPECT_EQ(seen, "vx-db-cleanup");
}

}  // namespace
}  // namespace Vantorix
