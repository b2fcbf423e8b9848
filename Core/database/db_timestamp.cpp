/*
 * Turns system-clock time into local-time text, with or without milliseconds, and into whole Unix
 * seconds; no state is kept between calls.
 */
#include "Core/database/db_timestamp.h"

#include <chrono>
#include <ctime>

#include <fmt/format.h>

namespace Vantorix::Database {

std::string CurrentTimestampString() {
  const auto now = std::chrono::system_clock::now();
  // The remainder is the part within the current second: 1700000000045 ms gives 45, which the
  // zero-padded format below prints as "045", so the text keeps a fixed width.
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
  const std::time_t t = std::chrono::system_clock::to_time_t(now);
  std::tm local{};
  localtime_r(&t, &local);
  char buffer[32];
  std::strftime(buffer, sizeof(buffer), "%Y-%m-%d %H:%M:%S", &local);
  return fmt::format("{}.{:03d}", buffer, static_cast<int>(ms));
}

std::string LocalTimeString(long long unix_seconds) {
  const std::time_t t = static_cast<std::time_t>(unix_seconds);
  std::tm local{};
  localtime_r(&t, &local);
  char buffer[32];
  std::strftime(buffer, sizeof(buffer), "%Y-%m-%d %H:%M:%S", &local);
  return buffer;
}

long long UnixNow() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace Vantorix::Database
