#pragma once
// The time prefix of the database messages.

#include <string>

namespace Vantorix::Database {

// Local time as "%Y-%m-%d %H:%M:%S" followed by "." and three digits of milliseconds.
std::string CurrentTimestampString();

// Local time of a Unix time as "%Y-%m-%d %H:%M:%S".
std::string LocalTimeString(long long unix_seconds);

// The current Unix time in whole seconds.
long long UnixNow();

}  // namespace Vantorix::Database
