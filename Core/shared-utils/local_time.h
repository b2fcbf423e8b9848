#pragma once
// Local-time text for log records, database messages, archive names and
// crash records: one function, one style per format in use. The text does
// not depend on the process locale.
//
// Thread safety: may be called from any thread (not from a signal handler).

#include <cstdint>
#include <string>

#include "Core/shared-utils/clock.h"

namespace Vantorix {

enum class LocalTimeStyle {
  kDateTime,                 // 2024-03-05 14:07:09
  kDateTimeMillis,           // 2024-03-05 14:07:09.123
  kDayFirstMillis,           // 05.03.2024 14:07:09.123
  kBracketedDaySlashMillis,  // [05/03/2024 14:07:09.123]
  kFileStamp,                // 05032024-140709 (archive file names)
};

std::string FormatLocalTime(Clock::WallTime time, LocalTimeStyle style);
// A time in whole seconds since 1970 (milliseconds read as zero).
std::string FormatLocalTime(std::int64_t unix_seconds, LocalTimeStyle style);
// The wall reading of the clock.
std::string FormatLocalNow(LocalTimeStyle style, const Clock& clock = SystemClock());

// The current local time as day.month.year hours:minutes:seconds.milliseconds
// (23 characters). Callers put it in brackets in front of a message; the
// logger removes exactly that bracketed stamp, so a record carries one time.
std::string FormatLocalTimestamp();

}  // namespace Vantorix
