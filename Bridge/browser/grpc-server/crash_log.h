#pragma once
// WriteCrashLog: the record left when the service object cannot start.

#include <exception>
#include <string>

namespace vantorix::service {

// Appends "[local time] context" (and " - Exception: " with the exception's
// text) to "Vantorix_crash.log" in the data folder's crash-dumps folder and
// writes the same line to standard error; never throws.
void WriteCrashLog(const std::string& context, const std::exception* error = nullptr);

}  // namespace vantorix::service
