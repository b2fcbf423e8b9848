/*
 * Passes each diagnostic to the installed sink, or writes it to standard error as one prefixed
 * line when none is set.
 */
#include "Platform/diagnostics.h"

#include <atomic>
#include <string>

#include "Platform/append_file.h"

namespace vantorix::platform {
namespace {

std::atomic<DiagnosticSink> g_sink{nullptr};

}  // namespace

void SetDiagnosticSink(DiagnosticSink sink) { g_sink.store(sink); }

void ReportDiagnostic(DiagnosticLevel level, std::string_view message) {
  // Loaded once, so the pointer tested is the pointer called even if another thread replaces it.
  if (const DiagnosticSink sink = g_sink.load()) {
    sink(level, message);
    return;
  }
  std::string line = level == DiagnosticLevel::kError ? "ERROR: " : "WARNING: ";
  line.append(message);
  line += '\n';
  WriteToStandardError(line);
}

}  // namespace vantorix::platform
