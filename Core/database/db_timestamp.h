#pragma once
// The time prefix of the database messages.

#include <string>

#include "Core/shared-utils/local_time.h"

namespace Vantorix::Database {

// Local time as "%Y-%m-%d %H:%M:%S" followed by "." and three digits of milliseconds.
inline std::string CurrentTimestampString() { return FormatLocalNow(LocalTimeStyle::kDateTimeMillis); }

}  // namespace Vantorix::Database
