/*
 * Formats a wall-clock time as local time in one of several fixed layouts. The overloads for Unix
 * seconds and for the current time all end in the first function, which splits the time into
 * seconds and milliseconds, converts the seconds with localtime_r and picks the layout by style.
 */
#include "Core/shared-utils/local_time.h"

#include <ctime>

#include <fmt/format.h>

namespace Vantorix {

std::string FormatLocalTime(Clock::WallTime time, LocalTimeStyle style) {
  using std::chrono::duration_cast;
  using std::chrono::milliseconds;
  // Whole seconds rounded down, so a time before 1970 keeps 0..999 ms.
  auto ms = duration_cast<milliseconds>(time.time_since_epoch()).count();
  auto seconds = ms / 1000;
  ms %= 1000;
  // Division cuts toward zero, so -1 ms gives 0 s and remainder -1; this turns it into -1 s and
  // 999 ms.
  if (ms < 0) {
    ms += 1000;
    --seconds;
  }
  const std::time_t t = static_cast<std::time_t>(seconds);
  std::tm tm{};
  // localtime_r fails when the year does not fit its field; the zeroed fields then print as
  // 1900-01-00 00:00:00.
  if (localtime_r(&t, &tm) == nullptr) tm = std::tm{};
  const int year = tm.tm_year + 1900;
  const int month = tm.tm_mon + 1;
  switch (style) {
    case LocalTimeStyle::kDateTime:
      return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}", year, month, tm.tm_mday, tm.tm_hour, tm.tm_min,
                         tm.tm_sec);
    case LocalTimeStyle::kDateTimeMillis:
      return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}.{:03}", year, month, tm.tm_mday, tm.tm_hour, tm.tm_min,
                         tm.tm_sec, ms);
    case LocalTimeStyle::kDayFirstMillis:
      return fmt::format("{:02}.{:02}.{:04} {:02}:{:02}:{:02}.{:03}", tm.tm_mday, month, year, tm.tm_hour, tm.tm_min,
                         tm.tm_sec, ms);
    case LocalTimeStyle::kBracketedDaySlashMillis:
      return fmt::format("[{:02}/{:02}/{:04} {:02}:{:02}:{:02}.{:03}]", tm.tm_mday, month, year, tm.tm_hour, tm.tm_min,
                         tm.tm_sec, ms);
    // Day first and without ':' or '/': 5 March 2024, 07:08:09 becomes 05032024-070809.
    case LocalTimeStyle::kFileStamp:
      return fmt::format("{:02}{:02}{:04}-{:02}{:02}{:02}", tm.tm_mday, month, year, tm.tm_hour, tm.tm_min, tm.tm_sec);
  }
  // A style that matches no case gives an empty text.
  return {};
}

// Whole seconds only, so styles with milliseconds show 000.
std::string FormatLocalTime(std::int64_t unix_seconds, LocalTimeStyle style) {
  return FormatLocalTime(Clock::WallTime(std::chrono::seconds(unix_seconds)), style);
}

std::string FormatLocalNow(LocalTimeStyle style, const Clock& clock) { return FormatLocalTime(clock.WallNow(), style); }

std::string FormatLocalTimestamp() { return FormatLocalNow(LocalTimeStyle::kDayFirstMillis); }

}  // namespace Vantorix
