/*
 * Checks what a dying process leaves behind. Most fixture tests crash a forked child through
 * EXPECT_EXIT, which checks how it ended, and then the parent reads the dumps and the crash log
 * from disk. Memory changed in the child, such as the stop flag, never reaches the parent, so
 * files and the exit status are the only evidence. Faults are expected to dump into the folder set
 * by Install, terminate and abort into the default folder. The dump-name test and the two plain
 * tests at the end call the code in the test process itself.
 */
#include "Core/service-engine/crash_protection.h"

#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <fstream>
#include <functional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "Core/shared-utils/logger.h"
#include "Core/shared-utils/service_flags.h"
#include "Platform/crash_signals.h"
#include "Platform/paths.h"
#include "Platform/thread_name.h"
#include "support/temp_folder.h"
#include "support/test_roots.h"
#include "support/wait_until.h"

namespace Vantorix {
namespace {

namespace fs = std::filesystem;
namespace platform = vantorix::platform;
using ::testing::HasSubstr;

// The handlers act in a forked child: the test process keeps its own.
class CrashProtectionTest : public ::testing::Test {
 protected:
  // The "fast" style forks without running the program again, so the child inherits this fixture's
  // paths and logger state, and the parent finds the child's files where it expects them.
  void SetUp() override {
    GTEST_FLAG_SET(death_test_style, "fast");
    dump_folder_ = temp_.path() / "dumps";
    default_dump_folder_ = temp_.path() / "ProgramData" / "Vantorix" / "crash-dumps";
    // Neither dump folder is created here, only the parent of the default one: the folder mode
    // checked later is then the one the crash code gave it.
    fs::create_directories(temp_.path() / "ProgramData" / "Vantorix");
    // The logger is process-wide: point it at this test's folder, as main does,
    // with its files on (a suite that ran before may have turned them off).
    Logger::GetInstance().SetLogDirectory(temp_.path() / "ProgramData" / "Vantorix");
    // Read before the override below, so that TearDown can put back what an earlier suite had
    // chosen.
    file_logging_before_ = Logger::GetInstance().IsFileLoggingEnabled();
    SetFileLoggingEnabled(true);
  }
  void TearDown() override { SetFileLoggingEnabled(file_logging_before_); }

  // Inside the child: protection as main installs it.
  void Install(bool stop_requested = false) {
    InstallCrashProtection();
    InstallCrashHandlers();
    // Only the fault tests find their dump here; the terminate and abort tests look in
    // default_dump_folder_ although this call was made for them too.
    SetCrashDumpFolder(dump_folder_);
    if (stop_requested) StopFlag().store(true);
  }

  // Where the crash log goes for the filter: the logger's folder while file
  // logging is on, else beside the dump (LOG_TO_FILES defaults to true).
  fs::path FilterCrashLog() {
    Logger& logger = Logger::GetInstance();
    if (logger.IsFileLoggingEnabled() && !logger.GetLogDirectory().empty()) {
      return logger.GetLogDirectory() / "vantorix_crash.log";
    }
    return dump_folder_ / "vantorix_crash.log";
  }
  // Differs from FilterCrashLog only in the fallback, which is the folder of the executable
  // instead of the dump folder.
  fs::path TerminateCrashLog() {
    Logger& logger = Logger::GetInstance();
    if (logger.IsFileLoggingEnabled() && !logger.GetLogDirectory().empty()) {
      return logger.GetLogDirectory() / "vantorix_crash.log";
    }
    return platform::ExecutablePath().parent_path() / "vantorix_crash.log";
  }

  // A folder that does not exist gives an empty list instead of an exception, because the error
  // goes to ec. The order of the entries is unspecified.
  static std::vector<fs::path> Dumps(const fs::path& folder) {
    std::vector<fs::path> result;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(folder, ec)) {
      if (entry.path().extension() == ".dmp") result.push_back(entry.path());
    }
    return result;
  }

  // Masks off the file type and keeps the permission, set-id and sticky bits: a regular file of
  // st_mode 0100600 gives 0600. A file that is missing gives 0, which fails the comparisons with
  // 0600 and 0700.
  static unsigned Mode(const fs::path& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return 0;
    return st.st_mode & 07777;
  }

  vantorix::testing::TempFolder temp_;
  // Must stay below temp_: it is built from that folder's path, and is destroyed before the folder
  // goes.
  vantorix::testing::ScopedPlatformRoot root_{temp_.path()};
  fs::path dump_folder_;
  fs::path default_dump_folder_;
  bool file_logging_before_ = true;
};

// The fault is the point: undefined-behaviour checks would report it before
// the signal handler under test ever sees it.
__attribute__((no_sanitize("undefined"))) void ReadThroughNull() {
  // Both volatiles matter: the outer one hides from the compiler that the pointer is null, the
  // inner one keeps a read whose result is unused.
  volatile int* volatile pointer = nullptr;
  int value = *pointer;
  (void)value;
}

int Recurse(int depth) {
  // At least 512 bytes go with each call, so a stack of 8 MiB ends within 16,384 calls. Reading
  // frame[0] after the inner call returns keeps that call from becoming a loop that uses no stack.
  volatile char frame[512];
  frame[0] = static_cast<char>(depth);
  if (depth < 0) return 0;  // never: the stack runs out long before
  return Recurse(depth + 1) + frame[0];
}

TEST_F(CrashProtectionTest, NullReadWritesReportCrashLogAndPrivateDumpThenDiesOfTheSignal) {
  EXPECT_EXIT(
      {
        Install();
        ReadThroughNull();
      },
      ::testing::KilledBySignal(SIGSEGV), "");

  const auto dumps = Dumps(dump_folder_);
  // An assertion that stops the test, since the lines below index dumps[0].
  ASSERT_EQ(dumps.size(), 1u);
  EXPECT_THAT(dumps[0].filename().string(), ::testing::MatchesRegex("vantorix_crash_[0-9]{8}_[0-9]{6}\\.dmp"));
  EXPECT_EQ(Mode(dump_folder_), 0700u);
  EXPECT_EQ(Mode(dumps[0]), 0600u);
  const std::string dump = vantorix::testing::ReadFile(dumps[0]);
  EXPECT_THAT(dump, HasSubstr("Signal: 11"));
  EXPECT_THAT(dump, HasSubstr("Exception code: 0xc0000005"));
  EXPECT_THAT(dump, HasSubstr("Fault address: 0x0000000000000000"));
  EXPECT_THAT(dump, HasSubstr("=== REGISTERS ===\nRAX: 0x"));
  EXPECT_THAT(dump, HasSubstr("=== BACKTRACE ===\n"));
  EXPECT_THAT(dump, HasSubstr("=== MEMORY MAP ===\n"));
  EXPECT_THAT(dump, HasSubstr("[stack]"));

  const auto log_path = FilterCrashLog();
  EXPECT_EQ(Mode(log_path), 0600u);
  const std::string log = vantorix::testing::ReadFile(log_path);
  EXPECT_THAT(log, ::testing::ContainsRegex("^\\[[0-9]{2}\\.[0-9]{2}\\.[0-9]{4} [0-9:]{8}\\.[0-9]{3}\\] "
                                            "FATAL CRASH DETECTED!\n"));
  EXPECT_THAT(log, HasSubstr("Crash dump created: " + dumps[0].string() + "\n"));
  EXPECT_THAT(log, HasSubstr("Exception code: 0xc0000005 (ACCESS VIOLATION - Memory access error)\n"
                             "  Read at address: 0x0\nException at address: 0x"));
  EXPECT_THAT(log, HasSubstr("\n\n=== STACK TRACE ===\nFrame 0: 0x"));
}

// A handler running on the exhausted stack would have no room for its own frame. If the recursion
// ever returned, std::exit would end the child normally and the signal check would fail.
TEST_F(CrashProtectionTest, StackOverflowIsReportedFromTheAlternateStack) {
  EXPECT_EXIT(
      {
        Install();
        std::exit(Recurse(0));
      },
      ::testing::KilledBySignal(SIGSEGV), "");
  EXPECT_THAT(vantorix::testing::ReadFile(FilterCrashLog()), HasSubstr("Exception code: 0xc00000fd (STACK OVERFLOW)"));
}

// An alternate signal stack belongs to a single thread and is not inherited by a new std::thread,
// so the main-thread case above proves nothing about workers.
TEST_F(CrashProtectionTest, StackOverflowOnAThreadTheServiceStartsIsReported) {
  EXPECT_EXIT(
      {
        Install();
        std::thread([] {
          // Linux keeps at most 15 characters of a thread name; this one has 14 and so appears
          // whole in the dump.
          platform::SetCurrentThreadName("vx-deep-worker");
          std::exit(Recurse(0));
        }).join();
      },
      ::testing::KilledBySignal(SIGSEGV), "");
  EXPECT_THAT(vantorix::testing::ReadFile(FilterCrashLog()), HasSubstr("Exception code: 0xc00000fd (STACK OVERFLOW)"));
  const auto dumps = Dumps(dump_folder_);
  ASSERT_EQ(dumps.size(), 1u);
  EXPECT_THAT(vantorix::testing::ReadFile(dumps[0]), HasSubstr("Thread: vx-deep-worker"));
}

TEST_F(CrashProtectionTest, TwoThreadsTerminatingAtOnceLeaveOneWholeDump) {
  for (int run = 0; run < 3; ++run) {
    EXPECT_EXIT(
        {
          Install();
          static std::atomic<int> ready{0};
          const auto fail = [] {
            // The spin holds each thread until both have arrived, so that the two terminate calls
            // overlap. Each child starts from 0, because the parent never runs this block.
            ++ready;
            while (ready.load() < 2) std::this_thread::yield();
            std::terminate();
          };
          std::thread other(fail);
          fail();
        },
        ::testing::ExitedWithCode(4), "");
    const auto dumps = Dumps(default_dump_folder_);
    ASSERT_EQ(dumps.size(), 1u) << "run " << run;
    const std::string dump = vantorix::testing::ReadFile(dumps[0]);
    // The first and last match being at one position means a single header; two handlers writing
    // to the same file would leave two.
    EXPECT_EQ(dump.find("Vantorix crash record"), dump.rfind("Vantorix crash record")) << "run " << run;
    EXPECT_THAT(dump, HasSubstr("Reason: terminate\n"));
    EXPECT_THAT(dump, HasSubstr("=== MEMORY MAP ===\n"));
    EXPECT_THAT(dump, HasSubstr("[stack]"));
    // The next run counts dumps again and expects exactly one, so this run's must go.
    fs::remove_all(default_dump_folder_);
    fs::remove(TerminateCrashLog());
  }
}

TEST_F(CrashProtectionTest, TerminateWritesBannerAndDumpAndExitsFour) {
  EXPECT_EXIT(
      {
        Install();
        try {
          // Terminating inside the catch block keeps the exception current, which lets the handler
          // find its message for the log.
          throw std::runtime_error("worker blew up");
        } catch (...) {
          std::terminate();
        }
      },
      ::testing::ExitedWithCode(4), "");
  const std::string log = vantorix::testing::ReadFile(TerminateCrashLog());
  EXPECT_THAT(log, HasSubstr("] TERMINATE HANDLER CALLED - Unhandled C++ exception!\nException: worker blew up\n"));
  const auto dumps = Dumps(default_dump_folder_);
  ASSERT_EQ(dumps.size(), 1u);
  EXPECT_THAT(dumps[0].filename().string(), HasSubstr("_terminate.dmp"));
  EXPECT_EQ(Mode(dumps[0]), 0600u);
  EXPECT_THAT(vantorix::testing::ReadFile(dumps[0]), HasSubstr("Reason: terminate\n"));
  // With the fallback path the log lies beside the executable, outside the temporary folder.
  fs::remove(TerminateCrashLog());
}

TEST_F(CrashProtectionTest, AbortWritesADumpAndExitsThree) {
  EXPECT_EXIT(
      {
        Install();
        std::abort();
      },
      ::testing::ExitedWithCode(3), "");
  const auto dumps = Dumps(default_dump_folder_);
  ASSERT_EQ(dumps.size(), 1u);
  EXPECT_THAT(dumps[0].filename().string(), HasSubstr("_abort.dmp"));
  const std::string dump = vantorix::testing::ReadFile(dumps[0]);
  EXPECT_THAT(dump, HasSubstr("Reason: abort\n"));
  EXPECT_THAT(dump, HasSubstr("=== REGISTERS ===\nRAX: 0x"));  // the context of the abort
}

// Inside the child: a thread stuck inside the logger, holding the lock of the
// service_main file (its file is a FIFO nobody reads, so opening it waits).
void HoldTheLoggersLock(const fs::path& log_folder) {
  fs::create_directories(log_folder / "log");
  // Opening a FIFO for writing blocks until a reader opens it. mkfifo fails if the name exists, so
  // a caller that repeats this must first remove the old one.
  ASSERT_EQ(::mkfifo((log_folder / "log" / "service_main.log").c_str(), 0600), 0);
  static std::atomic<int> holder{0};
  std::thread([] {
    // Published before the logging call, which never returns; 0 means that the thread has not
    // started yet.
    holder.store(static_cast<int>(::gettid()));
    VLOG_INFO(SERVICE_MAIN, "this record never gets out");
  }).detach();
  // Wait until the holder is blocked in its open.
  ASSERT_TRUE(vantorix::testing::WaitUntil(
      [] {
        if (holder.load() == 0) return false;
        std::ifstream in("/proc/self/task/" + std::to_string(holder.load()) + "/syscall");
        int number = -1;
        // The first field is the number of the system call the thread is blocked in. For a running
        // thread the file says "running", which does not parse as a number, so the wait goes on.
        return static_cast<bool>(in >> number) && number == SYS_openat;
      },
      std::chrono::seconds(10)));
}

// Run once for a fault and once for an abort, as each has its own exit status. The time limit
// covers the whole child, including the wait for the stuck thread.
TEST_F(CrashProtectionTest, AHandlerDoesNotWaitForALoggerThatIsStuck) {
  struct Case {
    const char* name;
    void (*crash)();
    std::function<bool(int)> exit_status;
  } cases[] = {
      {"fault", [] { ReadThroughNull(); }, ::testing::KilledBySignal(SIGSEGV)},
      {"abort", [] { std::abort(); }, ::testing::ExitedWithCode(3)},
  };
  const fs::path log_folder = temp_.path() / "ProgramData" / "Vantorix";
  for (const Case& c : cases) {
    // The FIFO made by the previous case's child is still on disk and would make mkfifo fail in
    // the next.
    fs::remove(log_folder / "log" / "service_main.log");
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EXIT(
        {
          Install();
          HoldTheLoggersLock(log_folder);
          c.crash();
        },
        c.exit_status, "")
        << c.name;
    // The handler's deadline is 5 s; a handler that waited for the logger
    // would end only there.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(4)) << c.name;
  }
  // Both left their records all the same.
  EXPECT_THAT(vantorix::testing::ReadFile(FilterCrashLog()), HasSubstr("FATAL CRASH DETECTED!"));
  // The fault's dump went to dump_folder_, so it is not counted here.
  EXPECT_EQ(Dumps(default_dump_folder_).size(), 1u);  // the abort's
}

TEST_F(CrashProtectionTest, AfterAStopRequestNothingIsWrittenButTheExitStillFails) {
  EXPECT_EXIT(
      {
        Install(true);
        ReadThroughNull();
      },
      ::testing::KilledBySignal(SIGSEGV), "");
  EXPECT_EXIT(
      {
        Install(true);
        std::terminate();
      },
      ::testing::ExitedWithCode(4), "");
  EXPECT_EXIT(
      {
        Install(true);
        std::abort();
      },
      ::testing::ExitedWithCode(3), "");
  // Checked once after all three children: a file left by any of them would still be there.
  EXPECT_TRUE(Dumps(dump_folder_).empty());
  EXPECT_TRUE(Dumps(default_dump_folder_).empty());
  EXPECT_FALSE(fs::exists(FilterCrashLog()));
}

// Runs without a fork, as WriteCrashDump returns to its caller. No dump folder is set here, so the
// default one is used.
TEST_F(CrashProtectionTest, ATakenDumpNameGetsTheProcessId) {
  InstallCrashProtection();
  fs::create_directories(default_dump_folder_);
  // Two dumps within one second: the second cannot take the plain name.
  for (int attempt = 0; attempt < 5; ++attempt) {
    // Clears the previous attempt, whose two dumps may have fallen on either side of a second
    // boundary; the count below must cover this pair alone.
    for (const auto& old : Dumps(default_dump_folder_)) fs::remove(old);
    WriteCrashDump("test");
    WriteCrashDump("test");
    const auto dumps = Dumps(default_dump_folder_);
    // The first 30 characters run through the seconds: 15 for "vantorix_crash_", 8 for the date, 1
    // for the underscore and 6 for the time.
    if (dumps.size() == 2 && dumps[0].filename().string().substr(0, 30) == dumps[1].filename().string().substr(0, 30)) {
      const std::string suffix = "_test_" + std::to_string(::getpid()) + ".dmp";
      // For process 1234 the pair ends in "_test.dmp" and "_test_1234.dmp". Either may be listed
      // first, so both are tried.
      const bool one_has_pid =
          dumps[0].filename().string().ends_with(suffix) || dumps[1].filename().string().ends_with(suffix);
      EXPECT_TRUE(one_has_pid);
      return;
    }
  }
  FAIL() << "two dumps never fell into one second";
}

// The first two rows share signal and code and differ only in the address: 0 is far from the stack
// pointer, while 0x7ffcfff8 lies 8 bytes below 0x7ffd0000 and counts as a stack overflow.
TEST(ExceptionCodes, SignalsMapToTheCodesTheyStandFor) {
  struct Case {
    int signal_number;
    int code;
    std::uintptr_t address;
    std::uintptr_t sp;
    std::uint32_t expected;
  } cases[] = {
      {SIGSEGV, SEGV_MAPERR, 0, 0x7ffd0000, platform::crash::kAccessViolation},
      {SIGSEGV, SEGV_MAPERR, 0x7ffcfff8, 0x7ffd0000, platform::crash::kStackOverflow},
      {SIGBUS, BUS_ADRERR, 0x1000, 0x7ffd0000, platform::crash::kInPageError},
      {SIGBUS, BUS_ADRALN, 0x1001, 0x7ffd0000, platform::crash::kDatatypeMisalignment},
      {SIGFPE, FPE_INTDIV, 0x1000, 0, platform::crash::kIntegerDivideByZero},
      {SIGFPE, FPE_INTOVF, 0x1000, 0, platform::crash::kIntegerOverflow},
      {SIGFPE, FPE_FLTDIV, 0x1000, 0, platform::crash::kFloatDivideByZero},
      {SIGFPE, FPE_FLTINV, 0x1000, 0, platform::crash::kFloatInvalidOperation},
      {SIGILL, ILL_ILLOPC, 0x1000, 0, platform::crash::kIllegalInstruction},
      {SIGILL, ILL_PRVOPC, 0x1000, 0, platform::crash::kPrivilegedInstruction},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(platform::crash::ExceptionCodeFor(c.signal_number, c.code, c.address, c.sp), c.expected)
        << c.signal_number << "/" << c.code;
  }
}

// The numeric argument is a minimum width, not a limit: 0xc0000005 with width 1 still prints all
// eight digits, 0xab with width 16 gets fourteen leading zeros, and 42 with width 3 becomes 042.
// The last argument of AppendHex selects capital letters.
TEST(SafeText, FormatsNumbersAndTimestampsWithoutTheHeap) {
  platform::crash::SafeText text;
  platform::crash::LocalTime t{2026, 3, 7, 4, 5, 6, 9};
  text.Append("[").AppendTimestamp(t).Append("] 0x").AppendHex(0xc0000005, 1, false);
  text.Append(" 0x").AppendHex(0xab, 16, true).Append(" ").AppendDecimal(42, 3);
  EXPECT_EQ(text.view(), "[07.03.2026 04:05:06.009] 0xc0000005 0x00000000000000AB 042");
}

}  // namespace
}  // namespace Vantorix
