// The one local-time formatter, under a fixed time zone.

#include "Core/shared-utils/local_time.h"

#include <cstdlib>
#include <ctime>
#include <optional>
#include <regex>
#include <string>

#include <gtest/gtest.h>

#include "support/time_zone.h"

namespace Vantorix {
namespace {

using vantorix::testing::ScopedTimeZone;

TEST(LocalTime, EachStyleFormatsTheSameInstantInLocalTime) {
  // POSIX zone strings count the offset westward, so -2 means UTC+2 and 07:04 is shown as 09:04.
  const ScopedTimeZone zone("EET-2");  // two hours east of UTC, no daylight saving
  using namespace std::chrono_literals;
  // 2025-03-05 07:04:07.042 UTC
  const Clock::WallTime time(1'741'158'247s + 42ms);
  // One row for each style under test, with the same instant throughout, so a wrong row points to
  // the layout and not to the time.
  struct Case {
    LocalTimeStyle style;
    const char* text;
  } cases[] = {
      {LocalTimeStyle::kDateTime, "2025-03-05 09:04:07"},
      {LocalTimeStyle::kDateTimeMillis, "2025-03-05 09:04:07.042"},
      {LocalTimeStyle::kDayFirstMillis, "05.03.2025 09:04:07.042"},
      {LocalTimeStyle::kBracketedDaySlashMillis, "[05/03/2025 09:04:07.042]"},
      {LocalTimeStyle::kFileStamp, "05032025-090407"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatLocalTime(time, c.style), c.text) << c.text;

  // Whole seconds read as zero milliseconds; a clock's wall reading is used.
  EXPECT_EQ(FormatLocalTime(std::int64_t{1'741'158'247}, LocalTimeStyle::kDateTimeMillis), "2025-03-05 09:04:07.000");
  // A clock fixed at the same instant makes the "now" variant give a predictable text.
  const ManualClock clock(time);
  EXPECT_EQ(FormatLocalNow(LocalTimeStyle::kDayFirstMillis, clock), "05.03.2025 09:04:07.042");
}

TEST(LocalTime, ATimeBeforeNineteenSeventyKeepsItsMillisecondsInRange) {
  const ScopedTimeZone zone("UTC0");
  // Rounding toward zero would give second 0 and -1 ms. The split has to round down, to second -1
  // and 999 ms, which prints as 23:59:59.999.
  const Clock::WallTime just_before(std::chrono::milliseconds(-1));
  EXPECT_EQ(FormatLocalTime(just_before, LocalTimeStyle::kDateTimeMillis), "1969-12-31 23:59:59.999");
}

TEST(LocalTime, TheLoggersStampHasTheDottedShape) {
  // The text depends on the current time, so only its shape can be checked; regex_match must cover
  // the whole stamp.
  EXPECT_TRUE(std::regex_match(FormatLocalTimestamp(), std::regex(R"(\d\d\.\d\d\.\d{4} \d\d:\d\d:\d\d\.\d{3})")));
}

}  // namespace
}  // namespace Vantorix
