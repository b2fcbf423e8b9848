#pragma once
// Fatal-signal interception and async-signal-safe output for crash records.
//
// The fatal handlers (SIGSEGV, SIGBUS, SIGFPE, SIGILL) and the SIGABRT handler
// run on an alternate signal stack, so a stack overflow can still be reported.
// Everything below marked "signal-safe" may be called from those handlers: it
// uses no heap, no locks and only async-signal-safe system calls (open, write,
// read, close, mkdir, socket, sendto, clock_gettime, alarm, _exit, kill).
//
// Paths given to the signal-safe functions are NUL-terminated C strings that
// the caller prepared before the crash.

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace vantorix::platform::crash {

// Structured-exception codes a fault stands for.
inline constexpr std::uint32_t kAccessViolation = 0xC0000005;
inline constexpr std::uint32_t kInPageError = 0xC0000006;
inline constexpr std::uint32_t kIllegalInstruction = 0xC000001D;
inline constexpr std::uint32_t kFloatDivideByZero = 0xC000008E;
inline constexpr std::uint32_t kFloatInexactResult = 0xC000008F;
inline constexpr std::uint32_t kFloatInvalidOperation = 0xC0000090;
inline constexpr std::uint32_t kFloatOverflow = 0xC0000091;
inline constexpr std::uint32_t kFloatUnderflow = 0xC0000093;
inline constexpr std::uint32_t kIntegerDivideByZero = 0xC0000094;
inline constexpr std::uint32_t kIntegerOverflow = 0xC0000095;
inline constexpr std::uint32_t kPrivilegedInstruction = 0xC0000096;
inline constexpr std::uint32_t kStackOverflow = 0xC00000FD;
inline constexpr std::uint32_t kDatatypeMisalignment = 0x80000002;

struct FaultInfo {
  int signal_number = 0;
  int signal_code = 0;               // si_code
  std::uint32_t exception_code = 0;  // one of the codes above
  std::uintptr_t fault_address = 0;  // the address touched (si_addr)
  std::uintptr_t instruction_address = 0;
  bool has_access_kind = false;  // is_write is known (access violations)
  bool is_write = false;
  const void* machine_context = nullptr;  // the interrupted context (ucontext_t)
};

using FaultHandler = void (*)(const FaultInfo& fault);
using AbortHandler = void (*)(int signal_number, const void* machine_context);

// Maps a signal and its si_code to the exception code. SIGSEGV near the
// interrupted stack pointer counts as a stack overflow.
std::uint32_t ExceptionCodeFor(int signal_number, int signal_code, std::uintptr_t fault_address,
                               std::uintptr_t stack_pointer);

// Gives the calling thread an alternate signal stack (once per thread; it is
// released when the thread ends, the main thread's when the process ends).
// Threads do not inherit it.
bool EnsureAlternateSignalStack();

// Installs handler for SIGSEGV, SIGBUS, SIGFPE and SIGILL (on the alternate
// stack) and prepares what the signal-safe helpers need (unwinder, local-time
// offset). The handler must end the process; when it returns, the signal's
// default action follows.
void InstallFatalSignalHandlers(FaultHandler handler);
void InstallAbortHandler(AbortHandler handler);

// --- signal-safe -----------------------------------------------------------

// Resets the signal to its default action and raises it again: the process
// dies of it (core dump where enabled).
[[noreturn]] void ReraiseWithDefaultAction(int signal_number);
[[noreturn]] void ExitImmediately(int exit_code);
// Blocks the calling thread for good: another thread is ending the process.
[[noreturn]] void WaitForProcessEnd();

// Bounds the rest of a handler: after `seconds`, the process ends with
// exit_code (>= 0) or dies of signal -exit_code (< 0). 0 seconds disarms.
void ArmDeadline(unsigned seconds, int exit_code);

struct LocalTime {
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0, millisecond = 0;
};
// Local wall-clock time from the UTC offset captured at installation (or the
// last RefreshLocalTimeOffset, not signal-safe).
LocalTime NowLocal();
void RefreshLocalTimeOffset();

// A fixed-size text buffer; text beyond the capacity is dropped.
class SafeText {
 public:
  static constexpr std::size_t kCapacity = 16384;
  SafeText& Append(std::string_view text);
  SafeText& AppendDecimal(std::uint64_t value, int min_digits = 1);
  // Hexadecimal, min_digits with leading zeros, upper or lower case, no "0x".
  SafeText& AppendHex(std::uint64_t value, int min_digits, bool upper);
  // "day.month.year hours:minutes:seconds.milliseconds"
  SafeText& AppendTimestamp(const LocalTime& t);
  const char* data() const { return buffer_; }
  std::size_t size() const { return size_; }
  std::string_view view() const { return {buffer_, size_}; }
  void Clear() {
    size_ = 0;
    buffer_[0] = '\0';
  }

 private:
  char buffer_[kCapacity + 1] = {};
  std::size_t size_ = 0;
};

int ProcessId();
int ThreadId();
// The calling thread's name ("vx-collector"); empty when it cannot be read.
// out must hold 16 bytes; the name is NUL-terminated.
void CurrentThreadName(char* out);
// mkdir with mode 0700; an existing folder is left as it is.
void MakePrivateFolder(const char* path);
// Mode 0600, O_NOFOLLOW. Exclusive: fails when the file exists. -1 on failure.
int CreateCrashFile(const char* path, bool exclusive);
int OpenForAppend(const char* path);  // creates with 0600
bool WriteAll(int fd, std::string_view text);
void Close(int fd);

// Return addresses of the calling thread, innermost first.
int CaptureBacktrace(void** frames, int max_frames);
// One line per frame with its symbol where known.
void WriteBacktraceSymbols(int fd, void* const* frames, int count);
// The general registers of a machine context, one per line.
void WriteRegisters(int fd, const void* machine_context);
// Copies /proc/self/maps.
void WriteMemoryMap(int fd);

// One record to the system log (the local syslog socket) with priority
// user.err, without the C library's syslog (which locks and allocates).
void SendToSystemLog(std::string_view ident, std::string_view text);

}  // namespace vantorix::platform::crash
