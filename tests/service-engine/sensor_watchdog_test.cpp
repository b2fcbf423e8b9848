// The sensor-program watchdog on a simulated clock.

#include "Core/service-engine/sensor_watchdog.h"

#include <chrono>
#include <stdexcept>

#include <gtest/gtest.h>

#include "Core/shared-utils/service_flags.h"

namespace Vantorix {
namespace {

using Duration = std::chrono::steady_clock::duration;
using namespace std::chrono_literals;

struct WatchdogRun {
  ManualClock clock;
  const Clock::SteadyTime start = clock.SteadyNow();
  int polls = 0;
  int stops = 0;
  // A negative time stands for no stop requested, since no elapsed time can equal it.
  Duration stopped_at{-1s};
  Duration Elapsed() const { return clock.SteadyNow() - start; }
};

TEST(SensorWatchdog, StopsOnceAfterTheGracePeriodOnlyWhenTheProgramNeverAnswered) {
  struct Case {
    const char* name;
    Duration ready_after;      // <0: never
    Duration stop_flag_after;  // <0: never
    bool query_throws;
    int expected_stops;
  } cases[] = {
      {"ready after 10 s", 10s, -1s, false, 0},
      {"never ready", -1s, -1s, false, 1},
      {"queries that throw", -1s, -1s, true, 1},
      {"a stop after 5 s", -1s, 5s, false, 0},
  };
  for (const Case& c : cases) {
    StopFlag().store(false);
    WatchdogRun run;
    // The grace period is left at its default of 25 s, which the checks below rely on.
    WatchdogHooks hooks;
    hooks.clock = &run.clock;
    hooks.sleep = [&](Duration d) {
      run.clock.Advance(d);
      if (c.stop_flag_after >= 0s && run.Elapsed() >= c.stop_flag_after) StopFlag().store(true);
    };
    hooks.sensor_program_ready = [&] {
      // Counted before the throw, so a failing query is a poll too.
      ++run.polls;
      if (c.query_throws) throw std::runtime_error("no server");
      return c.ready_after >= 0s && run.Elapsed() >= c.ready_after;
    };
    // Sets no stop flag, so the run ends only if the watchdog returns by itself after its one
    // request. The throw shows that a failing request does not escape either.
    hooks.request_stop = [&] {
      ++run.stops;
      run.stopped_at = run.Elapsed();
      throw std::runtime_error("ignored");
    };
    ASSERT_NO_THROW(RunLhmCouplingWatchdog(hooks)) << c.name;
    EXPECT_EQ(run.stops, c.expected_stops) << c.name;
    if (c.expected_stops == 1) {
      EXPECT_EQ(run.stopped_at, 25s) << c.name;
      // 125 polls in 25 s make one every 200 ms, and queries that throw keep the same pace.
      EXPECT_EQ(run.polls, 125) << c.name;
    }
  }
  StopFlag().store(false);
}

}  // namespace
}  // namespace Vantorix
