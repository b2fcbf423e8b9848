#include "Core/service-engine/crash_protection.h"

#include <atomic>
#include <cstring>
#include <exception>
#include <mutex>
#include <string>

#include "Core/shared-utils/config_manager.h"
#include "Core/shared-utils/logger.h"
#include "Core/shared-utils/product_names.h"
#include "Core/shared-utils/program_data.h"
#include "Core/shared-utils/service_flags.h"
#include "Platform/paths.h"

namespace Vantorix {
namespace {

namespace platform = vantorix::platform;

constexpr std::size_t kPathCapacity = 4096;
constexpr unsigned kHandlerDeadlineSeconds = 5;
constexpr int kMaxFrames = 64;
constexpr const char* kCrashLogName = "vantorix_crash.log";

// Every path a handler needs, formatted before any crash. Two copies: a
// writer fills the idle one and then publishes it, so a handler always reads
// a complete set.
struct CrashPaths {
  char dump_folder[kPathCapacity] = {};          // crash-dump folder, else the executable's folder
  char default_dump_folder[kPathCapacity] = {};  // ProgramData crash-dumps, else the executable's folder
  char executable_folder[kPathCapacity] = {};
  char filter_crash_log[kPathCapacity] = {};  // empty: no crash log
  char terminate_crash_log[kPathCapacity] = {};
};

CrashPaths g_paths[2];
std::atomic<int> g_current_paths{0};
std::mutex g_paths_mutex;  // serialises writers of g_paths; handlers never take it

std::filesystem::path g_recorded_dump_folder;  // guarded by g_paths_mutex

std::atomic<bool> g_filter_entered{false};
std::atomic<bool> g_abort_entered{false};

// Scratch space for the handlers, off the alternate stack: the report, the
// dump names and the dump header. The first thread that begins a crash record
// owns it all; a handler on any other thread writes nothing and waits for the
// owner to end the process, so two threads failing at once never share it.
platform::crash::SafeText g_report;
platform::crash::SafeText g_dump_path;
std::atomic<int> g_record_owner{0};  // thread id; 0 while no record began

// Returns when the calling thread may write the crash record (a nested
// handler of the owner included); on any other thread it never returns.
void ClaimRecordBuffers() {
  const int self = platform::crash::ThreadId();
  int owner = 0;
  if (g_record_owner.compare_exchange_strong(owner, self) || owner == self) return;
  platform::crash::WaitForProcessEnd();
}

const CrashPaths& CurrentPaths() { return g_paths[g_current_paths.load(std::memory_order_acquire)]; }

void CopyPath(char* target, const std::filesystem::path& path) {
  const std::string text = path.string();
  if (text.size() >= kPathCapacity) {
    target[0] = '\0';
    return;
  }
  std::memcpy(target, text.c_str(), text.size() + 1);
}

template <typename Update>
void UpdatePaths(Update update) {
  std::lock_guard lock(g_paths_mutex);
  int next = 1 - g_current_paths.load(std::memory_order_relaxed);
  g_paths[next] = g_paths[1 - next];
  update(g_paths[next]);
  g_current_paths.store(next, std::memory_order_release);
}

std::filesystem::path ExecutableFolder() {
  auto exe = platform::ExecutablePath();
  return exe.empty() ? std::filesystem::path() : exe.parent_path();
}

bool StopRequested() {
  return StopFlag().load(std::memory_order_relaxed) || !RunningFlag().load(std::memory_order_relaxed);
}

// folder + "/vantorix_crash_DDMMYYYY_HHMMSS[_reason]" + suffix into out.
void BuildDumpName(platform::crash::SafeText& out, const char* folder, const platform::crash::LocalTime& t,
                   std::string_view reason, bool with_pid) {
  out.Clear();
  out.Append(folder).Append("/vantorix_crash_");
  out.AppendDecimal(static_cast<std::uint64_t>(t.day), 2).AppendDecimal(static_cast<std::uint64_t>(t.month), 2);
  out.AppendDecimal(static_cast<std::uint64_t>(t.year), 4).Append("_");
  out.AppendDecimal(static_cast<std::uint64_t>(t.hour), 2).AppendDecimal(static_cast<std::uint64_t>(t.minute), 2);
  out.AppendDecimal(static_cast<std::uint64_t>(t.second), 2);
  if (!reason.empty()) out.Append("_").Append(reason);
  if (with_pid) out.Append("_").AppendDecimal(static_cast<std::uint64_t>(platform::crash::ProcessId()));
  out.Append(".dmp");
}

// Creates the dump file in folder: the plain name as a new file, else the name
// with the process ID, created or overwritten. -1 when neither works; the
// chosen path is left in path_out.
int CreateDumpFile(const char* folder, std::string_view reason, platform::crash::SafeText& path_out) {
  if (folder[0] == '\0') return -1;
  platform::crash::MakePrivateFolder(folder);
  const platform::crash::LocalTime now = platform::crash::NowLocal();
  BuildDumpName(path_out, folder, now, reason, false);
  int fd = platform::crash::CreateCrashFile(path_out.data(), true);
  if (fd >= 0) return fd;
  BuildDumpName(path_out, folder, now, reason, true);
  return platform::crash::CreateCrashFile(path_out.data(), false);
}

void WriteDumpBody(int fd, const platform::crash::FaultInfo* fault, std::string_view reason,
                   const void* machine_context) {
  static platform::crash::SafeText header;
  header.Clear();
  header.Append("Vantorix crash record\nTime: ").AppendTimestamp(platform::crash::NowLocal());
  header.Append("\nProcess ID: ").AppendDecimal(static_cast<std::uint64_t>(platform::crash::ProcessId())).Append("\n");
  char thread_name[16];
  platform::crash::CurrentThreadName(thread_name);
  header.Append("Thread: ").Append(thread_name[0] != '\0' ? thread_name : "?");
  header.Append(" (ID ").AppendDecimal(static_cast<std::uint64_t>(platform::crash::ThreadId())).Append(")\n");
  if (!reason.empty()) header.Append("Reason: ").Append(reason).Append("\n");
  if (fault != nullptr) {
    header.Append("Signal: ").AppendDecimal(static_cast<std::uint64_t>(fault->signal_number));
    header.Append(" (code ").AppendDecimal(static_cast<std::uint64_t>(fault->signal_code)).Append(")\n");
    header.Append("Exception code: 0x").AppendHex(fault->exception_code, 1, false).Append("\n");
    header.Append("Fault address: 0x").AppendHex(fault->fault_address, 16, true).Append("\n");
    header.Append("Instruction address: 0x").AppendHex(fault->instruction_address, 16, true).Append("\n");
    machine_context = fault->machine_context;
  }
  platform::crash::WriteAll(fd, header.view());
  platform::crash::WriteAll(fd, "\n=== REGISTERS ===\n");
  platform::crash::WriteRegisters(fd, machine_context);
  platform::crash::WriteAll(fd, "\n=== BACKTRACE ===\n");
  void* frames[kMaxFrames];
  int count = platform::crash::CaptureBacktrace(frames, kMaxFrames);
  platform::crash::WriteBacktraceSymbols(fd, frames, count);
  platform::crash::WriteAll(fd, "\n=== MEMORY MAP ===\n");
  platform::crash::WriteMemoryMap(fd);
}

void AppendExceptionKind(platform::crash::SafeText& report, const platform::crash::FaultInfo& fault) {
  switch (fault.exception_code) {
    case platform::crash::kAccessViolation:
      report.Append(" (ACCESS VIOLATION - Memory access error)");
      if (fault.has_access_kind) {
        report.Append("\n  ").Append(fault.is_write ? "Write" : "Read").Append(" at address: 0x");
        report.AppendHex(fault.fault_address, 1, false);
      }
      break;
    case platform::crash::kIntegerDivideByZero:
      report.Append(" (DIVIDE BY ZERO)");
      break;
    case platform::crash::kStackOverflow:
      report.Append(" (STACK OVERFLOW)");
      break;
    default:
      report.Append(" (Unknown exception type)");
      break;
  }
}

void AppendToCrashLog(const char* path, std::string_view first, std::string_view second = {}) {
  if (path[0] == '\0') return;
  int fd = platform::crash::OpenForAppend(path);
  if (fd < 0) return;
  platform::crash::WriteAll(fd, first);
  platform::crash::WriteAll(fd, second);
  platform::crash::Close(fd);
}

void OnFault(const platform::crash::FaultInfo& fault) { VantorixUnhandledExceptionFilter(fault); }

}  // namespace

void InstallCrashProtection() {
  // In place of the 8 MiB stack guarantee: the fatal handlers run on an
  // alternate stack, so a stack overflow is still reported. glibc already ends
  // the process on heap corruption (abort), and there are no error dialogs.
  platform::crash::EnsureAlternateSignalStack();
  const auto exe_folder = ExecutableFolder();
  std::filesystem::path default_dump;
  try {
    default_dump = CrashDumpFolder();
  } catch (...) {
  }
  if (default_dump.empty()) default_dump = exe_folder;
  UpdatePaths([&](CrashPaths& p) {
    CopyPath(p.executable_folder, exe_folder);
    CopyPath(p.default_dump_folder, default_dump);
    if (p.dump_folder[0] == '\0') CopyPath(p.dump_folder, exe_folder);
  });
  RefreshCrashLogTargets();
}

void InstallCrashHandlers() {
  platform::crash::InstallFatalSignalHandlers(OnFault);
  std::set_terminate(VantorixTerminateHandler);
  platform::crash::InstallAbortHandler(SigAbortHandler);
}

void SetCrashDumpFolder(const std::filesystem::path& folder) {
  {
    std::lock_guard lock(g_paths_mutex);
    g_recorded_dump_folder = folder;
  }
  UpdatePaths([&](CrashPaths& p) { CopyPath(p.dump_folder, folder.empty() ? ExecutableFolder() : folder); });
  RefreshCrashLogTargets();
}

void RefreshCrashLogTargets() {
  std::filesystem::path log_folder;
  bool use_log_folder = false;
  try {
    Logger& logger = Logger::GetInstance();
    if (logger.IsFileLoggingEnabled()) {
      log_folder = logger.GetLogDirectory();
      use_log_folder = !log_folder.empty();
    }
  } catch (...) {
    // Asking the logger failed: the configuration decides.
  }
  bool log_to_files = true;
  if (!use_log_folder) {
    try {
      log_to_files = ConfigManager::GetInstance().GetConfig()->LOG_TO_FILES;
    } catch (...) {
      log_to_files = true;  // unreadable configuration: write beside the dump
    }
  }
  UpdatePaths([&](CrashPaths& p) {
    if (use_log_folder) {
      CopyPath(p.filter_crash_log, log_folder / kCrashLogName);
      CopyPath(p.terminate_crash_log, log_folder / kCrashLogName);
    } else if (log_to_files) {
      CopyPath(p.filter_crash_log, std::filesystem::path(p.dump_folder) / kCrashLogName);
      CopyPath(p.terminate_crash_log, std::filesystem::path(p.executable_folder) / kCrashLogName);
    } else {
      p.filter_crash_log[0] = '\0';
      p.terminate_crash_log[0] = '\0';
    }
  });
}

void VantorixUnhandledExceptionFilter(const platform::crash::FaultInfo& fault) {
  if (StopRequested()) return;  // the caller re-raises
  ClaimRecordBuffers();
  if (g_filter_entered.exchange(true)) return;
  // A handler that hangs (a lock held by the crashed code) still ends.
  platform::crash::ArmDeadline(kHandlerDeadlineSeconds, -fault.signal_number);
  const CrashPaths& paths = CurrentPaths();

  platform::crash::SafeText& report = g_report;
  report.Clear();
  report.Append("[").AppendTimestamp(platform::crash::NowLocal()).Append("] FATAL CRASH DETECTED!\n");

  int fd = CreateDumpFile(paths.dump_folder, {}, g_dump_path);
  if (fd >= 0) {
    WriteDumpBody(fd, &fault, {}, nullptr);
    platform::crash::Close(fd);
    report.Append("Crash dump created: ").Append(g_dump_path.view()).Append("\n");
  }

  report.Append("Exception code: 0x").AppendHex(fault.exception_code, 1, false);
  AppendExceptionKind(report, fault);
  report.Append("\nException at address: 0x").AppendHex(fault.instruction_address, 16, true);
  report.Append("\n\n=== STACK TRACE ===\n");
  void* frames[kMaxFrames];
  int count = platform::crash::CaptureBacktrace(frames, kMaxFrames);
  for (int i = 0; i < count; ++i) {
    report.Append("Frame ").AppendHex(static_cast<std::uint64_t>(i), 1, false).Append(": 0x");
    report.AppendHex(reinterpret_cast<std::uintptr_t>(frames[i]), 16, true).Append("\n");
  }

  AppendToCrashLog(paths.filter_crash_log, report.view(), "\n");
  platform::crash::SendToSystemLog(kProductName, report.view());
  // Last, and only when the logger is free: it locks and allocates, and may
  // be what crashed (its locks then stay held for ever). Everything above is
  // already on disk; the deadline bounds the rest.
  Logger::GetInstance().TryLog(SERVICE_MAIN, LogLevel::ERROR, report.view());
}

void VantorixTerminateHandler() {
  // After a stop request nothing is recorded, but the exit still says failure.
  if (StopRequested()) platform::crash::ExitImmediately(4);
  ClaimRecordBuffers();
  platform::crash::ArmDeadline(kHandlerDeadlineSeconds, 4);
  const CrashPaths& paths = CurrentPaths();

  std::string banner;
  std::string detail;
  try {
    banner = "[" + FormatLocalTimestamp() + "] TERMINATE HANDLER CALLED - Unhandled C++ exception!\n";
    if (std::exception_ptr current = std::current_exception()) {
      try {
        std::rethrow_exception(current);
      } catch (const std::exception& e) {
        detail = std::string("Exception: ") + e.what() + "\n";
      } catch (...) {
        detail = "Unknown exception type\n";
      }
    }
  } catch (...) {
  }
  AppendToCrashLog(paths.terminate_crash_log, banner, detail);
  // The dump before the logger: the logger may be what failed.
  WriteCrashDump("terminate");
  Logger::GetInstance().TryLog(SERVICE_MAIN, LogLevel::ERROR, banner);
  platform::crash::ExitImmediately(4);
}

void SigAbortHandler(int, const void* machine_context) {
  if (StopRequested()) platform::crash::ExitImmediately(3);
  ClaimRecordBuffers();
  if (g_abort_entered.exchange(true)) return;
  platform::crash::ArmDeadline(kHandlerDeadlineSeconds, 3);
  // The dump first: an abort often comes from the allocator, whose locks the
  // logger would wait for.
  WriteCrashDump("abort", machine_context);
  Logger::GetInstance().TryLog(SERVICE_MAIN, LogLevel::FATAL,
                               "[ABORT] SIGABRT intercepted; generating minidump before exit");
  platform::crash::ExitImmediately(3);
}

void WriteCrashDump(std::string_view reason, const void* machine_context) {
  static platform::crash::SafeText path;
  const CrashPaths& paths = CurrentPaths();
  int fd = CreateDumpFile(paths.default_dump_folder, reason, path);
  if (fd < 0) return;
  WriteDumpBody(fd, nullptr, reason, machine_context);
  platform::crash::Close(fd);
}

}  // namespace Vantorix
