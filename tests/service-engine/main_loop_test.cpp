/*
 * Runs the service's main loop on a simulated clock and checks when the test-only environment
 * variables are honoured. For the loop, the simulated sleep moves the clock to the requested time
 * and sets the process-wide stop flag once stop_at is reached, so minutes of service time pass
 * without waiting and sleeps and heartbeats can be counted exactly. For the seams, each case sets
 * a platform root and a variable and then reads the seam. The stop flag and the environment
 * outlast a test, so each test resets what it changed.
 */
#include <chrono>
#include <cstdlib>
#include <string>

#include <gtest/gtest.h>

#include "Core/service-engine/periodic_workers.h"
#include "Core/service-engine/sensor_watchdog.h"
#include "Core/service-engine/service_lifecycle.h"
#include "Core/service-engine/test_seams.h"
#include "Core/shared-utils/service_flags.h"
#include "Platform/paths.h"
#include "support/test_roots.h"

namespace Vantorix {
namespace {

using namespace std::chrono_literals;

struct SimulatedLoop {
  ManualClock clock;
  // Reads the clock, so clock must be declared before it: members are initialised in declaration
  // order.
  const Clock::SteadyTime start = clock.SteadyNow();
  int sleeps = 0;
  int heartbeats = 0;
  std::chrono::steady_clock::duration stop_at = 0s;
  // The hooks hold this object's address, so it must stay in place and outlive the loop that uses
  // them.
  MainLoopHooks Hooks() {
    MainLoopHooks hooks;
    hooks.clock = &clock;
    hooks.sleep_until = [this](Clock::SteadyTime until) {
      ++sleeps;
      clock.Advance(until - clock.SteadyNow());
      // With stop_at at 185 s, the 185th one-second sleep sets the flag.
      if (clock.SteadyNow() - start >= stop_at) StopFlag().store(true);
    };
    hooks.heartbeat = [this] { ++heartbeats; };
    return hooks;
  }
};

TEST(MainLoop, HeartbeatEverySixtySecondsUntilTheStopFlag) {
  StopFlag().store(false);
  SimulatedLoop loop;
  loop.stop_at = 185s;
  RunMainLoop(loop.Hooks());
  EXPECT_EQ(loop.sleeps, 185);
  EXPECT_EQ(loop.heartbeats, 3);  // at 60, 120 and 180 s
  StopFlag().store(false);
}

TEST(MainLoop, AStopFlagSetBeforehandEndsTheLoopBeforeTheFirstSleep) {
  StopFlag().store(true);
  SimulatedLoop loop;
  // stop_at is still zero, so a loop that slept before looking at the flag would show a count of 1
  // instead of hanging.
  RunMainLoop(loop.Hooks());
  EXPECT_EQ(loop.sleeps, 0);
  EXPECT_EQ(loop.heartbeats, 0);
  StopFlag().store(false);
}

TEST(TestSeams, ShutdownDelayHonouredOnlyUnderAPlatformRootAndBounded) {
  // A value counts only as a whole number: "8s" gives 0, not 8. A negative one gives 0 too, and
  // 999999 is cut to 30000.
  struct Case {
    const char* root;
    const char* value;
    long expected_ms;
  } cases[] = {
      {"", "8000", 0},  // a real installation never delays
      {"/tmp/sandbox", "8000", 8000},
      {"/tmp/sandbox", "999999", 30000},
      {"/tmp/sandbox", "8s", 0},
      {"/tmp/sandbox", "-5", 0},
      {"/tmp/sandbox", nullptr, 0},
  };
  for (const auto& c : cases) {
    vantorix::testing::ScopedPlatformRoot root(c.root);
    if (c.value != nullptr)
      ::setenv("VANTORIX_TEST_SHUTDOWN_DELAY_MS", c.value, 1);
    else
      ::unsetenv("VANTORIX_TEST_SHUTDOWN_DELAY_MS");
    EXPECT_EQ(TestShutdownDelay().count(), c.expected_ms) << c.root << " " << (c.value ? c.value : "(unset)");
  }
  ::unsetenv("VANTORIX_TEST_SHUTDOWN_DELAY_MS");
}

TEST(TestSeams, SmartIntervalAndSensorGraceHonouredOnlyUnderAPlatformRootAndBounded) {
  // The normal periods, which the seams replace only in a sandbox.
  EXPECT_EQ(WorkerHooks{}.smart_interval, std::chrono::seconds(300));
  EXPECT_EQ(WatchdogHooks{}.grace_period, std::chrono::seconds(25));
  struct Case {
    const char* root;
    const char* value;
    // Zero means that the normal period stays. The value 1 is raised to 100 and 200 ms, and 999999
    // is cut to 300000 and 25000 ms, which are the normal periods: a seam can shorten them but not
    // lengthen them.
    long smart_ms;
    long grace_ms;
  } cases[] = {
      {"", "2000", 0, 0},  // a real installation keeps its periods
      {"/tmp/sandbox", "2000", 2000, 2000},
      {"/tmp/sandbox", "1", 100, 200},
      {"/tmp/sandbox", "999999", 300000, 25000},
      {"/tmp/sandbox", "2s", 0, 0},
      {"/tmp/sandbox", nullptr, 0, 0},
  };
  for (const auto& c : cases) {
    vantorix::testing::ScopedPlatformRoot root(c.root);
    for (const char* name : {"VANTORIX_TEST_SMART_INTERVAL_MS", "VANTORIX_TEST_SENSOR_GRACE_MS"}) {
      if (c.value != nullptr)
        ::setenv(name, c.value, 1);
      else
        ::unsetenv(name);
    }
    const std::string label = std::string(c.root) + " " + (c.value ? c.value : "(unset)");
    EXPECT_EQ(TestSmartInterval().count(), c.smart_ms) << label;
    EXPECT_EQ(TestSensorGracePeriod().count(), c.grace_ms) << label;
  }
  ::unsetenv("VANTORIX_TEST_SMART_INTERVAL_MS");
  ::unsetenv("VANTORIX_TEST_SENSOR_GRACE_MS");
}

TEST(TestSeams, FaultHonouredOnlyUnderAPlatformRootAndOnlyKnownNames) {
  ::setenv("VANTORIX_TEST_FAULT", "abort", 1);
  {
    // This root ends with the block, so the two reads of "abort" differ in the root alone.
    vantorix::testing::ScopedPlatformRoot root("");
    EXPECT_EQ(TestFault(), "");
  }
  vantorix::testing::ScopedPlatformRoot root("/tmp/sandbox");
  EXPECT_EQ(TestFault(), "abort");
  ::setenv("VANTORIX_TEST_FAULT", "format-disk", 1);
  EXPECT_EQ(TestFault(), "");
  ::unsetenv("VANTORIX_TEST_FAULT");
}

}  // namespace
}  // namespace Vantorix
