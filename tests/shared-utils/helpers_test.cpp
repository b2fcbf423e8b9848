/*
 * Checks the small shared helpers: JSON text and number output, the manual and system clocks, the
 * data folder paths and the sleep that a flag can cut short. The JSON and path tests compare exact
 * text. The clock tests move a ManualClock by hand, so a 300-second deadline passes without real
 * waiting, while the sleep test measures real time against loose bounds. Locale, platform root and
 * the stop and running flags are shared by the whole process, so a test that changes one has to
 * put it back for the tests after it.
 */
#include <atomic>
#include <clocale>
#include <cmath>
#include <condition_variable>
#include <limits>
#include <mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "Core/shared-utils/clock.h"
#include "Core/shared-utils/json_writer.h"
#include "Core/shared-utils/program_data.h"
#include "Core/shared-utils/service_flags.h"
#include "Platform/paths.h"
#include "support/test_roots.h"

namespace Vantorix {
namespace {

TEST(JsonWriter, EscapesQuotesBackslashesAndControlBytesAndKeepsUtf8) {
  EXPECT_EQ(JsonString("plain"), "\"plain\"");
  EXPECT_EQ(JsonEscape("a\"b\\c"), "a\\\"b\\\\c");
  EXPECT_EQ(JsonEscape("line\nbreak\ttab\x01\x1f"), "line\\u000abreak\\u0009tab\\u0001\\u001f");
  EXPECT_EQ(JsonEscape("\xCE\xB1\xCE\xB2 \xE2\x82\xAC"), "\xCE\xB1\xCE\xB2 \xE2\x82\xAC");
  // 0xFF can never occur in UTF-8, so it becomes U+FFFD, whose bytes are EF BF BD.
  EXPECT_EQ(JsonEscape("bad\xFF"), "bad\xEF\xBF\xBD");
  // The explicit length 5 keeps the embedded NUL and the x; a plain literal would end after "nul".
  EXPECT_EQ(JsonEscape(std::string("nul\0x", 5)), "nul\\u0000x");
  std::string out = "{";
  AppendJsonString(out, "k");
  EXPECT_EQ(out, "{\"k\"");
}

TEST(JsonWriter, NumbersUseTheCLocaleUnderALocaleWithADecimalComma) {
  // A process locale with a decimal comma must not leak into JSON.
  const char* old = std::setlocale(LC_ALL, nullptr);
  // Copied because a later setlocale call may overwrite the string it returned.
  const std::string saved = old ? old : "C";
  // A failed call leaves the locale unchanged, so the skip has nothing to restore.
  if (std::setlocale(LC_ALL, "de_DE.UTF-8") == nullptr) {
    GTEST_SKIP() << "the de_DE.UTF-8 locale is not installed (scripts/setup installs it)";
  }
  // Without a decimal comma in force, the checks below would pass and prove nothing.
  ASSERT_STREQ(std::localeconv()->decimal_point, ",");
  EXPECT_EQ(JsonNumber(0.1), "0.1");
  EXPECT_EQ(JsonNumber(1.0), "1");
  EXPECT_EQ(JsonNumber(-2.5), "-2.5");
  // Six significant digits: 1234567 rounds to 1.23457e+06.
  EXPECT_EQ(JsonNumberG(1234567.0), "1.23457e+06");
  EXPECT_EQ(JsonNumberG(0.15), "0.15");
  EXPECT_EQ(JsonNumberFixed(3.14159, 2), "3.14");
  std::setlocale(LC_ALL, saved.c_str());
}

TEST(JsonWriter, NonFiniteNumbersAreNull) {
  for (double v : {std::nan(""), std::numeric_limits<double>::infinity(), -std::numeric_limits<double>::infinity()}) {
    EXPECT_EQ(JsonNumber(v), "null");
    EXPECT_EQ(JsonNumberG(v), "null");
    // The third argument replaces the default "null" for a value that is not finite.
    EXPECT_EQ(JsonNumberFixed(v, 1, "0"), "0");
  }
}

TEST(ManualClock, AWaitEndsOnlyWhenTheClockIsMovedToItsDeadline) {
  using namespace std::chrono_literals;
  ManualClock clock;
  std::mutex mutex;
  std::condition_variable cv;
  std::atomic<bool> woke{false};
  // Starts as true so that the false checked at the end must come from WaitUntil.
  bool ready_result = true;
  const Clock::SteadyTime deadline = clock.SteadyNow() + 300s;
  std::thread waiter([&] {
    std::unique_lock lock(mutex);
    // The condition never holds, so only the deadline can end this wait. 299 s leaves it one
    // second short, and the next step reaches 300 s.
    ready_result = clock.WaitUntil(cv, lock, deadline, [] { return false; });
    woke = true;
  });
  clock.Advance(299s);
  cv.notify_all();  // a spurious wake-up before the deadline goes back to waiting
  EXPECT_FALSE(woke.load());
  clock.Advance(1s);
  waiter.join();  // returns because the clock reached the deadline, not by real time
  EXPECT_FALSE(ready_result);

  // A condition that already holds ends the wait at once, whatever the deadline.
  std::unique_lock lock(mutex);
  // No thread is left to move the clock, so a wait that ignored the condition would hang here.
  EXPECT_TRUE(clock.WaitUntil(cv, lock, clock.SteadyNow() + 1h, [] { return true; }));
}

TEST(ManualClock, StepsMoveBothReadingsAndSettingTheWallLeavesTheSteadyOne) {
  using namespace std::chrono_literals;
  ManualClock clock(Clock::WallTime(1'760'000'000s));
  const Clock::SteadyTime steady = clock.SteadyNow();
  EXPECT_GT(clock.SteadyNanoseconds(), 0);  // far from the epoch: zero stays "never"
  EXPECT_EQ(clock.UnixSeconds(), 1'760'000'000);

  clock.Advance(1500ms);
  clock.Advance(-1h);  // ignored: steady time never goes back
  EXPECT_EQ(clock.SteadyNow() - steady, 1500ms);
  // The 1500 ms step adds one whole second; the half second is cut off.
  EXPECT_EQ(clock.UnixSeconds(), 1'760'000'001);

  clock.SetWall(Clock::WallTime(1'000'000'000s));  // the user sets the date back
  EXPECT_EQ(clock.UnixSeconds(), 1'000'000'000);
  EXPECT_EQ(clock.SteadyNow() - steady, 1500ms);

  // Steps from several threads all count.
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) {
    threads.emplace_back([&clock] {
      for (int j = 0; j < 1000; ++j) clock.Advance(1ms);
    });
  }
  for (auto& t : threads) t.join();
  // 1500 ms from before plus 4 threads x 1000 steps x 1 ms gives 5500 ms.
  EXPECT_EQ(clock.SteadyNow() - steady, 5500ms);

  const Clock& system = SystemClock();
  const auto before = std::chrono::steady_clock::now();
  EXPECT_GE(system.SteadyNow(), before);
  // The two wall readings are taken one after the other and may fall in different seconds, hence
  // the tolerance.
  EXPECT_NEAR(static_cast<double>(system.UnixSeconds()),
              static_cast<double>(
                  std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
                      .count()),
              2.0);
}

TEST(ProgramData, SubPathsAreJoinedComponentByComponent) {
  {
    // The inner block ends this root before the next one is set. With a root, the data lies under
    // its ProgramData folder; with an empty one, under /var/lib.
    vantorix::testing::ScopedPlatformRoot root("/tmp/pr");
    EXPECT_EQ(GetProgramDataPath("Vantorix\\crash-dumps"), "/tmp/pr/ProgramData/Vantorix/crash-dumps");
    EXPECT_EQ(GetProgramDataPath("Vantorix"), "/tmp/pr/ProgramData/Vantorix");
    EXPECT_EQ(DataFolder(), "/tmp/pr/ProgramData/Vantorix");
    EXPECT_EQ(CrashDumpFolder(), "/tmp/pr/ProgramData/Vantorix/crash-dumps");
  }
  vantorix::testing::ScopedPlatformRoot installed("");
  EXPECT_EQ(GetProgramDataPath("Vantorix\\config"), "/var/lib/Vantorix/config");
  EXPECT_EQ(DataFolder(), "/var/lib/Vantorix");
}

TEST(InterruptibleSleep, EndsWithinASecondOfTheStopFlagAndAtOnceWhenAlreadyStopped) {
  using Clock = std::chrono::steady_clock;
  auto start = Clock::now();
  InterruptibleSleep(0);
  InterruptibleSleep(-5);
  EXPECT_LT(Clock::now() - start, std::chrono::milliseconds(100));

  std::thread stopper([] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    StopFlag().store(true);
  });
  start = Clock::now();
  InterruptibleSleep(300);
  stopper.join();
  // The flag is set after about 200 ms and may take up to a second to be noticed, so 1500 ms
  // leaves some slack.
  EXPECT_LT(Clock::now() - start, std::chrono::milliseconds(1500));

  start = Clock::now();
  InterruptibleSleep(300);  // flag already set
  EXPECT_LT(Clock::now() - start, std::chrono::milliseconds(100));
  // Cleared before the running flag is tried, or the stop flag would end that sleep too and hide a
  // failure.
  StopFlag().store(false);

  RunningFlag().store(false);
  start = Clock::now();
  InterruptibleSleep(300);
  EXPECT_LT(Clock::now() - start, std::chrono::milliseconds(100));
  RunningFlag().store(true);
}

}  // namespace
}  // namespace Vantorix
