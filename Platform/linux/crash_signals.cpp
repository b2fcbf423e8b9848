/*
 * Turns fatal signals into fault descriptions for a registered handler and supplies the output
 * tools that handler needs. Installation prepares what may allocate or lock: the alternate stack,
 * the local time offset and the unwinder. Signal handlers then find their callbacks and settings
 * in atomics, and text is built in fixed buffers and written straight to descriptors. After the
 * fault handler returns, the signal is raised again with its default action, so the process still
 * ends by it. A deadline based on SIGALRM can end a process whose crash handling hangs.
 */
#include "Platform/crash_signals.h"

#include <execinfo.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <time.h>
#include <ucontext.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "Platform/linux/fd_write.h"

namespace vantorix::platform::crash {
namespace {

constexpr std::size_t kAltStackBytes = 256 * 1024;
// A fault this close to the stack pointer is the stack running into its guard page.
constexpr std::uintptr_t kStackOverflowWindow = 64 * 1024;

// Null means no callback: the fault then goes straight to the default action.
std::atomic<FaultHandler> g_fault_handler{nullptr};
std::atomic<AbortHandler> g_abort_handler{nullptr};
// Seconds east of UTC, 3600 for UTC+1. Cached because localtime_r isn't async-signal-safe.
std::atomic<long> g_utc_offset_seconds{0};
// Zero or more is an exit status; a negative value is a signal number to die by, negated.
std::atomic<int> g_deadline_code{0};

// A thread's alternate stack, released when the thread ends. The main
// thread's stays until the process is gone: a fault in a static destructor
// after exit() still needs it (the pointer below keeps it reachable).
struct AlternateStack {
  void* memory = nullptr;
  ~AlternateStack() {
    if (memory == nullptr || ::gettid() == ::getpid()) return;
    stack_t current{};
    // The kernel refuses to change an alternate stack while the thread runs on it, so in that case
    // the memory is left allocated.
    if (::sigaltstack(nullptr, &current) != 0 || (current.ss_flags & SS_ONSTACK) != 0) return;
    stack_t off{};
    off.ss_flags = SS_DISABLE;
    // Freed only once the kernel has let go of it; otherwise a later signal would run on released
    // memory.
    if (::sigaltstack(&off, nullptr) == 0) std::free(memory);
  }
};
thread_local AlternateStack t_alt_stack;
void* g_main_alt_stack = nullptr;

// The address of the interrupted instruction, or 0 when there is no context or the architecture
// isn't handled.
std::uintptr_t InstructionPointer(const void* context) {
  if (context == nullptr) return 0;
  const auto* uc = static_cast<const ucontext_t*>(context);
#if defined(__x86_64__)
  return static_cast<std::uintptr_t>(uc->uc_mcontext.gregs[REG_RIP]);
#elif defined(__aarch64__)
  return static_cast<std::uintptr_t>(uc->uc_mcontext.pc);
#else
  (void)uc;
  return 0;
#endif
}

// A result of 0 means unknown and switches off the stack overflow test in ExceptionCodeFor.
std::uintptr_t StackPointer(const void* context) {
  if (context == nullptr) return 0;
  const auto* uc = static_cast<const ucontext_t*>(context);
#if defined(__x86_64__)
  return static_cast<std::uintptr_t>(uc->uc_mcontext.gregs[REG_RSP]);
#elif defined(__aarch64__)
  return static_cast<std::uintptr_t>(uc->uc_mcontext.sp);
#else
  (void)uc;
  return 0;
#endif
}

// Whether a SIGSEGV was a write; unknown on machines without a page-fault error code.
bool AccessKind(const void* context, bool* is_write) {
#if defined(__x86_64__)
  if (context == nullptr) return false;
  // Bit 1 of the x86 page-fault error code marks a write: code 6 is a write from user mode, code 4
  // a read.
  const auto* uc = static_cast<const ucontext_t*>(context);
  *is_write = (uc->uc_mcontext.gregs[REG_ERR] & 0x2) != 0;
  return true;
#else
  (void)context;
  *is_write = false;
  return true;  // reported as a read
#endif
}

// Runs on the alternate stack when the thread has one, so it can also report a stack overflow.
// Everything the handler receives lives on this stack and is gone afterwards, so the handler must
// not keep pointers to it.
extern "C" void OnFatalSignal(int signal_number, siginfo_t* info, void* context) {
  FaultInfo fault;
  fault.signal_number = signal_number;
  fault.signal_code = info != nullptr ? info->si_code : 0;
  fault.fault_address = info != nullptr ? reinterpret_cast<std::uintptr_t>(info->si_addr) : 0;
  fault.instruction_address = InstructionPointer(context);
  fault.machine_context = context;
  fault.exception_code = ExceptionCodeFor(signal_number, fault.signal_code, fault.fault_address, StackPointer(context));
  // Other exception codes carry no read or write information.
  if (fault.exception_code == kAccessViolation) fault.has_access_kind = AccessKind(context, &fault.is_write);
  if (FaultHandler handler = g_fault_handler.load()) handler(fault);
  // Returning instead would run the faulting instruction again and fault forever.
  ReraiseWithDefaultAction(signal_number);
}

// Doesn't raise the signal again: when abort() sent it, abort() itself ends the process once this
// returns.
extern "C" void OnAbortSignal(int signal_number, siginfo_t*, void* context) {
  if (AbortHandler handler = g_abort_handler.load()) handler(signal_number, context);
}

extern "C" void OnDeadline(int) {
  int code = g_deadline_code.load();
  // A stored -6 ends the process by signal 6; this call doesn't return, so the exit below sees
  // only codes of 0 and above.
  if (code < 0) ReraiseWithDefaultAction(-code);
  ExitImmediately(code);
}

void Install(int signal_number, void (*action)(int, siginfo_t*, void*)) {
  struct sigaction sa {};
  sa.sa_sigaction = action;
  sigemptyset(&sa.sa_mask);
  // SA_ONSTACK is what makes a stack overflow reportable, since the normal stack has no room left
  // for a handler. SA_NODEFER isn't set, so the signal stays blocked while its handler runs.
  sa.sa_flags = SA_SIGINFO | SA_ONSTACK;
  ::sigaction(signal_number, &sa, nullptr);
}

void AppendTwo(SafeText& text, int value) { text.AppendDecimal(static_cast<std::uint64_t>(value), 2); }

// Days since 1970-01-01 to a civil date (proleptic Gregorian).
void CivilFromDays(long long z, int* year, int* month, int* day) {
  // Moves day 0 to 1 March of year 0, so a leap day falls at the end of the counted year. Day 0
  // becomes 719468: era 4, day 135080 of the era, year 369 of the era, day 306 of the year, month
  // index 10, which comes out as 1 January 1970.
  z += 719468;
  // Rounds down for negative days too, so doe stays within 0 to 146096, the days of a 400-year
  // cycle.
  const long long era = (z >= 0 ? z : z - 146096) / 146097;
  const long long doe = z - era * 146097;
  const long long yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const long long doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const long long mp = (5 * doy + 2) / 153;
  const long long d = doy - (153 * mp + 2) / 5 + 1;
  // Index 0 is March; 10 and 11 are January and February, which belong to the next calendar year,
  // hence the extra year below.
  const long long m = mp < 10 ? mp + 3 : mp - 9;
  *year = static_cast<int>(yoe + era * 400 + (m <= 2 ? 1 : 0));
  *month = static_cast<int>(m);
  *day = static_cast<int>(d);
}

}  // namespace

// Maps a signal and its si_code to an exception code; signals outside the four fault signals give
// 0.
std::uint32_t ExceptionCodeFor(int signal_number, int signal_code, std::uintptr_t fault_address,
                               std::uintptr_t stack_pointer) {
  switch (signal_number) {
    case SIGSEGV: {
      // Zero stands for unknown on both sides, so a null pointer access is always an access
      // violation.
      if (stack_pointer != 0 && fault_address != 0) {
        std::uintptr_t distance =
            fault_address > stack_pointer ? fault_address - stack_pointer : stack_pointer - fault_address;
        // With the stack pointer at 0x7ffd1000, a fault at 0x7ffd0ff8 is 8 bytes away and counts
        // as overflow. Distance is the only criterion, so any other bad access this near is
        // classed the same way.
        if (distance <= kStackOverflowWindow) return kStackOverflow;
      }
      return kAccessViolation;
    }
    case SIGBUS:
      return signal_code == BUS_ADRALN ? kDatatypeMisalignment : kInPageError;
    case SIGFPE:
      switch (signal_code) {
        case FPE_INTDIV:
          return kIntegerDivideByZero;
        case FPE_INTOVF:
          return kIntegerOverflow;
        case FPE_FLTDIV:
          return kFloatDivideByZero;
        case FPE_FLTOVF:
          return kFloatOverflow;
        case FPE_FLTUND:
          return kFloatUnderflow;
        case FPE_FLTRES:
          return kFloatInexactResult;
        // Covers FPE_FLTINV and any code not listed above.
        default:
          return kFloatInvalidOperation;
      }
    case SIGILL:
      return (signal_code == ILL_PRVOPC || signal_code == ILL_PRVREG) ? kPrivilegedInstruction : kIllegalInstruction;
    default:
      return 0;
  }
}

// Alternate stacks belong to a thread, so each thread that should survive a stack overflow has to
// call this itself; the installers below cover only their own caller. Repeated calls on one thread
// do nothing more.
bool EnsureAlternateSignalStack() {
  if (t_alt_stack.memory != nullptr) return true;
  void* memory = std::malloc(kAltStackBytes);
  if (memory == nullptr) return false;
  stack_t stack{};
  stack.ss_sp = memory;
  stack.ss_size = kAltStackBytes;
  if (::sigaltstack(&stack, nullptr) != 0) {
    std::free(memory);
    return false;
  }
  // Set only after the kernel accepted the stack, so the destructor never handles one that isn't
  // registered.
  t_alt_stack.memory = memory;
  if (::gettid() == ::getpid()) g_main_alt_stack = memory;
  return true;
}

// Must run outside signal handlers. The offset stays fixed until the next call, so a later
// daylight saving change goes unnoticed; on failure the previous value is kept.
void RefreshLocalTimeOffset() {
  time_t now = ::time(nullptr);
  struct tm local {};
  if (::localtime_r(&now, &local) != nullptr) g_utc_offset_seconds.store(local.tm_gmtoff);
}

void InstallFatalSignalHandlers(FaultHandler handler) {
  EnsureAlternateSignalStack();
  RefreshLocalTimeOffset();
  // The first backtrace loads the unwinder (dlopen, malloc): do it now, not in a handler.
  void* frames[4];
  (void)::backtrace(frames, 4);
  // Stored before the signals are hooked, so a fault right after installation already finds it.
  g_fault_handler.store(handler);
  for (int signal_number : {SIGSEGV, SIGBUS, SIGFPE, SIGILL}) Install(signal_number, OnFatalSignal);
}

void InstallAbortHandler(AbortHandler handler) {
  EnsureAlternateSignalStack();
  g_abort_handler.store(handler);
  Install(SIGABRT, OnAbortSignal);
}

// Ends the process by the given signal, so its parent sees the true cause. Should the signal's
// default action not end it, the exit status is 128 plus the number, as shells report it.
void ReraiseWithDefaultAction(int signal_number) {
  struct sigaction sa {};
  sa.sa_handler = SIG_DFL;
  sigemptyset(&sa.sa_mask);
  ::sigaction(signal_number, &sa, nullptr);
  // Inside its own handler the signal is blocked; without unblocking, raise would only leave it
  // pending and the fallback exit would run instead.
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, signal_number);
  ::pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
  ::raise(signal_number);
  ::_exit(128 + signal_number);
}

// Skips exit handlers, static destructors and stdio flushing, which could hang or fault again in a
// damaged process.
void ExitImmediately(int exit_code) { ::_exit(exit_code); }

// pause returns after each handled signal, so the loop is needed to hold the thread until the
// process ends.
void WaitForProcessEnd() {
  for (;;) ::pause();
}

// There is one alarm per process, so a new call replaces the earlier deadline, and 0 seconds
// cancels it.
void ArmDeadline(unsigned seconds, int exit_code) {
  // Stored before the alarm is set, so the handler can't see an outdated code.
  g_deadline_code.store(exit_code);
  if (seconds == 0) {
    ::alarm(0);
    return;
  }
  struct sigaction sa {};
  sa.sa_handler = OnDeadline;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_ONSTACK;
  ::sigaction(SIGALRM, &sa, nullptr);
  // The calling thread may have SIGALRM blocked, in which case the deadline might never be
  // delivered.
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGALRM);
  ::pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
  ::alarm(seconds);
}

// Works inside a signal handler: clock_gettime is async-signal-safe and the offset comes from the
// cache.
LocalTime NowLocal() {
  struct timespec ts {};
  ::clock_gettime(CLOCK_REALTIME, &ts);
  long long seconds = static_cast<long long>(ts.tv_sec) + g_utc_offset_seconds.load();
  // Rounds down before 1970 too: second -1 gives day -1 and 86399 seconds into it, which is
  // 23:59:59 on 31 December 1969.
  long long days = seconds >= 0 ? seconds / 86400 : (seconds - 86399) / 86400;
  long long in_day = seconds - days * 86400;
  LocalTime t;
  CivilFromDays(days, &t.year, &t.month, &t.day);
  t.hour = static_cast<int>(in_day / 3600);
  t.minute = static_cast<int>((in_day / 60) % 60);
  t.second = static_cast<int>(in_day % 60);
  t.millisecond = static_cast<int>(ts.tv_nsec / 1000000);
  return t;
}

// Text beyond the capacity is cut without notice. The terminator can land at index kCapacity, so
// the buffer needs one byte more than that.
SafeText& SafeText::Append(std::string_view text) {
  std::size_t n = text.size();
  if (n > kCapacity - size_) n = kCapacity - size_;
  std::memcpy(buffer_ + size_, text.data(), n);
  size_ += n;
  buffer_[size_] = '\0';
  return *this;
}

// Digits come out lowest first and are reversed below. The do loop makes 0 print as "0"; 7 with
// two digits gives "07". A 64-bit value has at most 20 digits, so the array of 24 always holds it.
SafeText& SafeText::AppendDecimal(std::uint64_t value, int min_digits) {
  char digits[24];
  int n = 0;
  do {
    digits[n++] = static_cast<char>('0' + value % 10);
    value /= 10;
  } while (value != 0 && n < 24);
  while (n < min_digits && n < 24) digits[n++] = '0';
  char out[24];
  for (int i = 0; i < n; ++i) out[i] = digits[n - 1 - i];
  return Append(std::string_view(out, static_cast<std::size_t>(n)));
}

// 0x1F with four digits in upper case gives "001F". No prefix is added; callers write "0x"
// themselves.
SafeText& SafeText::AppendHex(std::uint64_t value, int min_digits, bool upper) {
  const char* alphabet = upper ? "0123456789ABCDEF" : "0123456789abcdef";
  char digits[20];
  int n = 0;
  do {
    digits[n++] = alphabet[value & 0xF];
    value >>= 4;
  } while (value != 0 && n < 20);
  while (n < min_digits && n < 20) digits[n++] = '0';
  char out[20];
  for (int i = 0; i < n; ++i) out[i] = digits[n - 1 - i];
  return Append(std::string_view(out, static_cast<std::size_t>(n)));
}

// Writes day, month, year and time with fixed widths, for example "05.03.2024 09:07:02.045".
SafeText& SafeText::AppendTimestamp(const LocalTime& t) {
  AppendTwo(*this, t.day);
  Append(".");
  AppendTwo(*this, t.month);
  Append(".");
  AppendDecimal(static_cast<std::uint64_t>(t.year), 4);
  Append(" ");
  AppendTwo(*this, t.hour);
  Append(":");
  AppendTwo(*this, t.minute);
  Append(":");
  AppendTwo(*this, t.second);
  Append(".");
  return AppendDecimal(static_cast<std::uint64_t>(t.millisecond), 3);
}

int ProcessId() { return static_cast<int>(::getpid()); }

// The kernel's thread id, which equals the process id on the main thread.
int ThreadId() { return static_cast<int>(::gettid()); }

// out must have room for 16 bytes: a kernel thread name is at most 15 characters plus the
// terminator. A failure leaves an empty string.
void CurrentThreadName(char* out) {
  // PR_GET_NAME is one system call: no lock, no allocation.
  out[0] = '\0';
  if (::prctl(PR_GET_NAME, out, 0, 0, 0) != 0) out[0] = '\0';
  out[15] = '\0';
}

// The result is ignored: an existing folder keeps its mode, and missing parents aren't created.
// Failure shows up when a file is opened inside.
void MakePrivateFolder(const char* path) {
  if (path != nullptr && *path != '\0') ::mkdir(path, 0700);
}

// With exclusive set, an existing file makes the call fail; otherwise it is emptied. A symbolic
// link as the last path component is refused either way. Returns -1 on failure, and the caller
// closes the descriptor.
int CreateCrashFile(const char* path, bool exclusive) {
  if (path == nullptr || *path == '\0') return -1;
  int flags = O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW | (exclusive ? O_EXCL : O_TRUNC);
  int fd = ::open(path, flags, 0600);
  if (fd >= 0) ::fchmod(fd, 0600);  // an overwritten file keeps no wider mode
  return fd;
}

// Each write goes to the current end of the file. The mode 0600 applies only to a newly created
// file.
int OpenForAppend(const char* path) {
  if (path == nullptr || *path == '\0') return -1;
  return ::open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW, 0600);
}

bool WriteAll(int fd, std::string_view text) { return linux_backend::WriteFully(fd, text) == 0; }

// Accepts the -1 of a failed open, so callers needn't test first.
void Close(int fd) {
  if (fd >= 0) ::close(fd);
}

// Inside a handler this relies on the unwinder already loaded by InstallFatalSignalHandlers.
int CaptureBacktrace(void** frames, int max_frames) { return ::backtrace(frames, max_frames); }

// backtrace_symbols_fd writes directly to the descriptor, without the malloc that
// backtrace_symbols needs.
void WriteBacktraceSymbols(int fd, void* const* frames, int count) {
  if (fd >= 0 && count > 0) ::backtrace_symbols_fd(frames, count, fd);
}

// Collects all lines in one buffer and writes them once at the end, so anything beyond SafeText's
// capacity is missing from the output.
void WriteRegisters(int fd, const void* machine_context) {
  SafeText text;
  if (machine_context == nullptr) {
    WriteAll(fd, "(no register context)\n");
    return;
  }
  const auto* uc = static_cast<const ucontext_t*>(machine_context);
#if defined(__x86_64__)
  static constexpr struct {
    const char* name;
    int index;
  } kRegisters[] = {{"RAX", REG_RAX}, {"RBX", REG_RBX}, {"RCX", REG_RCX}, {"RDX", REG_RDX}, {"RSI", REG_RSI},
                    {"RDI", REG_RDI}, {"RBP", REG_RBP}, {"RSP", REG_RSP}, {"R8", REG_R8},   {"R9", REG_R9},
                    {"R10", REG_R10}, {"R11", REG_R11}, {"R12", REG_R12}, {"R13", REG_R13}, {"R14", REG_R14},
                    {"R15", REG_R15}, {"RIP", REG_RIP}, {"EFL", REG_EFL}, {"ERR", REG_ERR}, {"TRAPNO", REG_TRAPNO}};
  for (const auto& r : kRegisters) {
    // Gives lines such as "RAX: 0x000000000000002A", always with 16 digits.
    text.Append(r.name).Append(": 0x");
    text.AppendHex(static_cast<std::uint64_t>(uc->uc_mcontext.gregs[r.index]), 16, true).Append("\n");
  }
#elif defined(__aarch64__)
  for (int i = 0; i < 31; ++i) {
    text.Append("X").AppendDecimal(static_cast<std::uint64_t>(i)).Append(": 0x");
    text.AppendHex(uc->uc_mcontext.regs[i], 16, true).Append("\n");
  }
  text.Append("SP: 0x").AppendHex(uc->uc_mcontext.sp, 16, true).Append("\n");
  text.Append("PC: 0x").AppendHex(uc->uc_mcontext.pc, 16, true).Append("\n");
#else
  (void)uc;
  text.Append("(registers not recorded on this machine)\n");
#endif
  WriteAll(fd, text.view());
}

// Copies the kernel's map in blocks through a small stack buffer, since the file has no size to
// ask for in advance.
void WriteMemoryMap(int fd) {
  if (fd < 0) return;
  int maps = ::open("/proc/self/maps", O_RDONLY | O_CLOEXEC);
  if (maps < 0) {
    WriteAll(fd, "(memory map unavailable)\n");
    return;
  }
  char buffer[4096];
  while (true) {
    ssize_t n = ::read(maps, buffer, sizeof(buffer));
    // A signal may interrupt the read before any data arrives; that isn't the end of the file.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    // Stops at the first failed write; the descriptor is still closed below.
    if (!WriteAll(fd, std::string_view(buffer, static_cast<std::size_t>(n)))) break;
  }
  ::close(maps);
}

// Sends one datagram to the local syslog socket, shaped like "<11>ident[42]: text". Delivery is
// best effort: with no listener the message is lost and the caller isn't told.
void SendToSystemLog(std::string_view ident, std::string_view text) {
  int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return;
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // sizeof includes the terminating NUL.
  std::memcpy(addr.sun_path, "/dev/log", sizeof("/dev/log"));
  static SafeText message;  // off the (small) alternate stack; one crash at a time reaches here
  // The static buffer still holds the previous message.
  message.Clear();
  // <11>: facility user (1), severity error (3).
  message.Append("<11>").Append(ident).Append("[").AppendDecimal(static_cast<std::uint64_t>(::getpid()));
  // Longer text is cut to its first 8000 bytes.
  message.Append("]: ").Append(text.substr(0, 8000));
  (void)::sendto(fd, message.data(), message.size(), MSG_NOSIGNAL, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
  ::close(fd);
}

}  // namespace vantorix::platform::crash
