#pragma once
// Crash protection: a record of every fatal failure of the service.
//
// Fatal signals (SIGSEGV, SIGBUS, SIGFPE, SIGILL) stand in for unhandled
// structured exceptions: VantorixUnhandledExceptionFilter writes a dump
// record (signal, address, registers, backtrace, memory map) into the
// crash-dump folder and appends a crash report to vantorix_crash.log, then the
// process dies of the signal. The terminate handler ends the process with
// exit code 4, the SIGABRT handler with exit code 3. After a stop request the
// handlers write nothing but still end the process with a failure.
//
// The handlers are async-signal-safe: every path they write to is prepared in
// advance (InstallCrashProtection, SetCrashDumpFolder, RefreshCrashLogTargets),
// they use open/write only, and each is bounded by a 5 s deadline. The logger
// is called last, so a crash inside the logger cannot keep the process alive.
// Crash files are created with mode 0600, the crash-dump folder with 0700.

#include <filesystem>
#include <string_view>

#include "Platform/crash_signals.h"

namespace Vantorix {

// First thing in main: the alternate signal stack and the executable's folder.
void InstallCrashProtection();

// The handlers main installs right after InstallCrashProtection: the fatal
// signal handlers (in place of the unhandled-exception filter), the terminate
// handler and the SIGABRT handler.
void InstallCrashHandlers();

// Records the crash-dump folder; main calls it once with CrashDumpFolder().
void SetCrashDumpFolder(const std::filesystem::path& folder);

// Re-reads where the crash log goes: the logger's log folder while file
// logging is on; else, with LOG_TO_FILES, beside the dump (filter) or the
// executable (terminate handler); else nowhere. Call after the logger's
// folder or file logging changed.
void RefreshCrashLogTargets();

// The handlers themselves (exposed for tests).
void VantorixUnhandledExceptionFilter(const vantorix::platform::crash::FaultInfo& fault);
[[noreturn]] void VantorixTerminateHandler();
void SigAbortHandler(int signal_number, const void* machine_context);

// Writes a dump record without fault information, named with the reason
// ("terminate", "abort"); never fails visibly. Async-signal-safe.
void WriteCrashDump(std::string_view reason, const void* machine_context = nullptr);

}  // namespace Vantorix
