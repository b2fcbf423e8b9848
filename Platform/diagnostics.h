#pragma once
// Trouble the platform layer meets and handles on its own (a failed poll it
// retries), told to whoever listens. The service host routes it into its log;
// without a sink it goes to standard error. Thread-safe; a sink must be too.

#include <string_view>

namespace vantorix::platform {

enum class DiagnosticLevel { kWarning, kError };

using DiagnosticSink = void (*)(DiagnosticLevel level, std::string_view message);

// nullptr: standard error again.
void SetDiagnosticSink(DiagnosticSink sink);
void ReportDiagnostic(DiagnosticLevel level, std::string_view message);

}  // namespace vantorix::platform
