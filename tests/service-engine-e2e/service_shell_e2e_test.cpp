// The real vantorix-service and vantorix-sc under a temporary platform root.

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "Platform/paths.h"
#include "Platform/process_runner.h"
#include "Platform/service_control.h"
#include "service-engine-e2e/service_sandbox.h"
#include "support/build_paths.h"
#include "support/temp_folder.h"
#include "support/test_roots.h"
#include "support/wait_until.h"

namespace {

namespace fs = std::filesystem;
namespace platform = vantorix::platform;
using namespace std::chrono_literals;
using ::testing::HasSubstr;
using vantorix::testing::InOrder;

// Runs the built service and its control program as separate processes and judges them from
// outside, by exit codes, printed output, the recorded status history, logs and files. Each test
// has its own temporary platform root, so service entries, configuration and logs start out empty.
// A typical test seeds the configuration, gets a PID from StartFromConsole, brings the service to
// an end and waits for the process to go before it reads the history. Environment variables that
// steer the service must be set before the start, and TearDown clears them again.
constexpr const char* kService = "VantorixService";

class ServiceShellTest : public ::testing::Test {
 protected:
  // Only the path is set here. SeedConfiguration or the service itself creates the folder, so a
  // test that skips seeding starts without any configuration.
  void SetUp() override { data_ = temp_.path() / "ProgramData" / "Vantorix"; }

  void TearDown() override {
    // Whatever happened, nothing of ours keeps running.
    platform::ServiceStatusProcess status;
    // The PID must be above 0: kill with 0 would send SIGKILL to the test's own process group. The
    // query still finds the sandbox's entry, because root_ outlives TearDown.
    if (platform::QueryServiceStatus(kService, &status) == platform::kErrorSuccess && status.process_id > 0) {
      ::kill(status.process_id, SIGKILL);
    }
    ::unsetenv("VANTORIX_TEST_SHUTDOWN_DELAY_MS");
    ::unsetenv("VANTORIX_TEST_FAULT");
  }

  // The configuration a start will find: INFO for the two host categories
  // (the template's WARN would drop their INFO records), with lower-case keys
  // and blanks that the canonical rewrite must normalise.
  void SeedConfiguration() {
    fs::create_directories(data_ / "config");
    vantorix::testing::WriteFile(data_ / "config" / "vantorix.conf",
                                 "log_level_service_main = INFO\nLOG_LEVEL_SERVICE_ENGINE=INFO\n");
  }

  // Runs a program of the build folder to its end, with its path as argv[0]. Error output is
  // merged in, so one string holds everything a failed expectation should print. The 95 s limit
  // only bounds a hang; tests that care about speed measure it themselves.
  platform::ProcessRunResult Run(const std::string& program, std::vector<std::string> args = {}) {
    std::vector<std::string> argv{std::string(VANTORIX_BIN_DIR) + "/" + program};
    argv.insert(argv.end(), args.begin(), args.end());
    platform::ProcessRunOptions options;
    options.time_limit = 95s;
    options.merge_stderr = true;
    return platform::RunProcess(argv, options);
  }

  // The file is read afresh on each call, so a WaitUntil condition can poll it while the service
  // is still writing.
  std::string Log(const std::string& category) {
    return vantorix::testing::ReadFile(data_ / "log" / (category + ".log"));
  }

  // A failed query marks the test as failed but still returns, since ASSERT macros cannot be used
  // in a function that returns a value.
  platform::ServiceStatusProcess Query() {
    platform::ServiceStatusProcess status;
    EXPECT_EQ(platform::QueryServiceStatus(kService, &status), platform::kErrorSuccess);
    return status;
  }

  // Gone: no such process, or a zombie waiting for whoever adopted it.
  static bool ProcessEnded(int pid) {
    // Signal 0 delivers nothing; it only asks whether the PID can be signalled.
    if (::kill(pid, 0) != 0) return true;
    const std::string stat = vantorix::testing::ReadFile("/proc/" + std::to_string(pid) + "/stat");
    // The program name stands in parentheses and may itself contain one, so the last ")" ends it.
    // In "4242 (name) Z 1" the three characters from there are ") Z", a zombie. No ")" at all
    // means the process went between the two checks, and testing that first keeps compare from
    // throwing.
    const std::size_t close = stat.rfind(')');
    return close == std::string::npos || stat.compare(close, 3, ") Z") == 0;
  }

  static bool ProcessGone(int pid, std::chrono::milliseconds within) {
    return vantorix::testing::WaitUntil([pid] { return ProcessEnded(pid); }, within);
  }

  // Starts the service from a "console" and checks that it runs.
  int StartFromConsole() {
    // The launched program must end by itself with 0 while the service lives on in another
    // process, so the PID comes from the status record and not from this run. The 30 s bound is
    // tighter than the limit in Run.
    const auto started = std::chrono::steady_clock::now();
    auto run = Run("vantorix-service");
    EXPECT_TRUE(run.exited) << run.output;
    EXPECT_EQ(run.exit_code, 0) << run.output;
    EXPECT_LT(std::chrono::steady_clock::now() - started, 30s);
    auto status = Query();
    EXPECT_EQ(status.status.current_state, platform::kServiceRunning);
    EXPECT_GT(status.process_id, 0);
    return status.process_id;
  }

  // The order matters: root_ is built from temp_'s path, and it is destroyed first, while the
  // folder still exists.
  vantorix::testing::TempFolder temp_;
  vantorix::testing::ScopedPlatformRoot root_{temp_.path()};
  fs::path data_;
};

TEST_F(ServiceShellTest, AConsoleStartInstallsAndStartsTheServiceAndASecondOneFindsItRunning) {
  SeedConfiguration();
  const int pid = StartFromConsole();
  EXPECT_EQ(::kill(pid, 0), 0);

  auto query = Run("vantorix-sc", {"query", kService});
  EXPECT_EQ(query.exit_code, 0);
  EXPECT_THAT(query.output, HasSubstr("4 RUNNING"));
  // The closing line feed keeps a longer number from matching: PID 412 is not found in a line that
  // says 4123.
  EXPECT_THAT(query.output, HasSubstr("PID                : " + std::to_string(pid) + "\n"));

  platform::ServiceDefinition definition;
  ASSERT_EQ(platform::QueryServiceDefinition(kService, &definition), platform::kErrorSuccess);
  EXPECT_EQ(definition.display_name, "Vantorix Service");
  EXPECT_EQ(definition.description, "Vantorix background monitoring service");
  EXPECT_EQ(definition.start_type, platform::kServiceAutoStart);
  // Both sides are made canonical, so links or a different spelling of the same path do not count
  // as a difference.
  EXPECT_EQ(fs::canonical(definition.executable), fs::canonical(fs::path(VANTORIX_BIN_DIR) / "vantorix-service"));

  // The canonical rewrite: template rows with the seeded values in place.
  const std::string config = vantorix::testing::ReadFile(data_ / "config" / "vantorix.conf");
  // The leading line feed ties each key to the start of a line, so a commented-out row would not
  // match. HTTP_PORT was never seeded, so its row can only come from the rewrite.
  EXPECT_THAT(config, HasSubstr("\nLOG_LEVEL_SERVICE_MAIN=INFO\n"));
  EXPECT_THAT(config, HasSubstr("\nLOG_LEVEL_SERVICE_ENGINE=INFO\n"));
  EXPECT_THAT(config, HasSubstr("\nHTTP_PORT="));
  EXPECT_THAT(config, ::testing::Not(HasSubstr("log_level_service_main")));

  EXPECT_TRUE(InOrder(Log("service_engine"), {"ServiceMain started", "Service is running", "Worker thread started"}));
  struct stat st {};
  ASSERT_EQ(::stat((data_ / "crash-dumps").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  // The second start has to notice the running service quickly and still return 0; the unchanged
  // PID below shows that it replaced nothing.
  const auto again_started = std::chrono::steady_clock::now();
  auto again = Run("vantorix-service");
  EXPECT_EQ(again.exit_code, 0);
  EXPECT_LT(std::chrono::steady_clock::now() - again_started, 5s);
  EXPECT_THAT(Log("service_engine"), HasSubstr("Service already exists"));
  EXPECT_EQ(Query().process_id, pid);  // the running service was left alone
}

TEST_F(ServiceShellTest, StopReportsTheSequenceAndEndsWithTheShutdownMessages) {
  SeedConfiguration();
  const int pid = StartFromConsole();
  // Start-up has reached its main loop.
  ASSERT_TRUE(vantorix::testing::WaitUntil(
      [&] { return Log("service_main").find("Service is running.") != std::string::npos; }, 30s, 50ms))
      << Log("service_main");

  auto stop = Run("vantorix-sc", {"stop", kService});
  EXPECT_EQ(stop.exit_code, 0) << stop.output;
  EXPECT_THAT(stop.output, HasSubstr("1 STOPPED"));
  EXPECT_TRUE(ProcessGone(pid, 10s));

  // The history runs from oldest to newest. The shortest accepted one is start pending, running,
  // stop pending, stopped; fewer entries must end the test here, because fixed indexes follow.
  const auto history = platform::ReadStatusHistory(kService);
  ASSERT_GE(history.size(), 4u);
  EXPECT_EQ(history.front().status.current_state, platform::kServiceStartPending);
  EXPECT_EQ(history.front().status.checkpoint, 1u);
  EXPECT_EQ(history.front().status.wait_hint_ms, 3000u);
  EXPECT_EQ(history.front().status.controls_accepted, 0u);
  EXPECT_EQ(history[1].status.current_state, platform::kServiceRunning);
  EXPECT_EQ(history[1].status.controls_accepted, platform::kServiceAcceptStop);
  EXPECT_EQ(history[2].status.current_state, platform::kServiceStopPending);
  // The checkpoint goes on from the 1 of the pending start instead of beginning again.
  EXPECT_EQ(history[2].status.checkpoint, 2u);
  EXPECT_EQ(history[2].status.wait_hint_ms, 60000u);
  // Covers the progress reports between the first stop pending and the final stopped entry. With
  // six entries it checks 3 and 4, which must carry checkpoints 3 and 4; with four it does not
  // run.
  for (std::size_t i = 3; i + 1 < history.size(); ++i) {
    EXPECT_EQ(history[i].status.current_state, platform::kServiceStopPending);
    EXPECT_EQ(history[i].status.checkpoint, history[i - 1].status.checkpoint + 1);
  }
  EXPECT_EQ(history.back().status.current_state, platform::kServiceStopped);
  EXPECT_EQ(history.back().status.win32_exit_code, 0u);
  EXPECT_EQ(history.back().status.checkpoint, 0u);
  for (const auto& r : history) EXPECT_EQ(r.process_id, pid);

  EXPECT_TRUE(InOrder(Log("service_engine"), {"SERVICE_CONTROL_STOP received", "Worker thread stopped",
                                              "Cleaning up resources", "Service stopped"}));
  EXPECT_TRUE(InOrder(Log("service_main"),
                      {"StopServices requested; beginning shutdown sequence...", "StopServices completed."}));
  // An orderly stop also removes the control socket from the service's folder.
  EXPECT_FALSE(fs::exists(temp_.path() / "services" / kService / "control.sock"));
}

TEST_F(ServiceShellTest, ASlowShutdownReportsProgressAndStoppedOnlyAfterItFinished) {
  SeedConfiguration();
  ::setenv("VANTORIX_TEST_SHUTDOWN_DELAY_MS", "8000", 1);
  // The delay is already in the environment here, so the service inherits it at its start.
  const int pid = StartFromConsole();

  // Two stop requests at once: each gets its own checkpoint, the sequence runs once.
  platform::ProcessRunResult second;
  std::thread other([&] { second = Run("vantorix-sc", {"stop", kService}); });
  auto stop = Run("vantorix-sc", {"stop", kService});
  // The other thread writes second, so it may be read only after the join.
  other.join();
  EXPECT_EQ(stop.exit_code, 0) << stop.output;
  EXPECT_EQ(second.exit_code, 0) << second.output;
  EXPECT_TRUE(ProcessGone(pid, 10s));

  const auto history = platform::ReadStatusHistory(kService);
  ASSERT_GE(history.size(), 4u);
  std::size_t first_stop = 0;
  // The first stop entry is searched for, and every later index is counted from it. If it is at 2,
  // entry 4 must carry checkpoint 2 + (4 - 2) = 4, whether a request or a progress report caused
  // it.
  while (first_stop < history.size() && history[first_stop].status.current_state != platform::kServiceStopPending) {
    ++first_stop;
  }
  ASSERT_LT(first_stop, history.size());
  EXPECT_EQ(history[first_stop].status.checkpoint, 2u);
  std::size_t pending_reports = 0;
  for (std::size_t i = first_stop; i + 1 < history.size(); ++i) {
    EXPECT_EQ(history[i].status.current_state, platform::kServiceStopPending);
    EXPECT_EQ(history[i].status.checkpoint, 2u + (i - first_stop));
    ++pending_reports;
  }
  EXPECT_GE(pending_reports, 4u);  // about one every 2 s during 8 s
  EXPECT_EQ(history.back().status.current_state, platform::kServiceStopped);
  EXPECT_EQ(history.back().status.win32_exit_code, 0u);
  // The span from the first pending stop to stopped must cover the whole 8000 ms delay, so stopped
  // was not reported early.
  EXPECT_GE(history.back().unix_time_ms - history[first_stop].unix_time_ms, 8000);
  const std::string main_log = Log("service_main");
  EXPECT_TRUE(
      InOrder(main_log, {"StopServices requested", "Test shutdown delay of 8000 ms", "StopServices completed."}));
  // First and last position agree only if the text occurs once; InOrder has already shown that it
  // occurs.
  EXPECT_EQ(main_log.find("StopServices requested"), main_log.rfind("StopServices requested"));
  const std::string engine_log = Log("service_engine");
  // InOrder resumes behind each match, so naming the same text twice demands two separate records,
  // one for each request.
  EXPECT_TRUE(InOrder(engine_log, {"SERVICE_CONTROL_STOP received", "SERVICE_CONTROL_STOP received",
                                   "Worker thread stopped", "Service stopped"}));
}

TEST_F(ServiceShellTest, SigtermIsAStopControl) {
  const int pid = StartFromConsole();
  // The signal goes straight to the process, without vantorix-sc, and must end in the same clean
  // stopped state.
  ASSERT_EQ(::kill(pid, SIGTERM), 0);
  EXPECT_TRUE(ProcessGone(pid, 10s));
  const auto history = platform::ReadStatusHistory(kService);
  ASSERT_FALSE(history.empty());
  EXPECT_EQ(history.back().status.current_state, platform::kServiceStopped);
  EXPECT_EQ(history.back().status.win32_exit_code, 0u);
  // The status can still be queried after the process has gone.
  EXPECT_EQ(Query().status.current_state, platform::kServiceStopped);
}

TEST_F(ServiceShellTest, AConsoleStartThatCannotInstallReturnsNonZero) {
  // The service database cannot be created: a file stands where its folder goes.
  vantorix::testing::WriteFile(temp_.path() / "services", "not a folder");
  auto run = Run("vantorix-service");
  // A run that was killed or timed out must not pass for the non-zero exit checked next.
  ASSERT_TRUE(run.exited) << run.output;
  EXPECT_NE(run.exit_code, 0);
  // Windows error 1063 means that no service manager started the program, which is the console
  // case; 5 is access denied.
  EXPECT_TRUE(InOrder(Log("service_engine"),
                      {"StartServiceCtrlDispatcher failed: 1063", "Failed to open Service Control Manager: 5"}));
}

TEST_F(ServiceShellTest, ACrashOfTheRunningServiceLeavesItsRecords) {
  struct Case {
    const char* fault;
    const char* dump_suffix;
    const char* folder;                  // where the dump goes: the recorded crash-dump folder
    std::vector<std::string> crash_log;  // in order; empty: no crash log entry
    const char* main_log;
  } cases[] = {
      {"null-read",
       ".dmp",
       "crash-dumps",
       {"] FATAL CRASH DETECTED!\n", "Crash dump created: ",
        "Exception code: 0xc0000005 (ACCESS VIOLATION - Memory access error)\n  Read at address: 0x0\n",
        "=== STACK TRACE ===\nFrame 0: 0x"},
       "FATAL CRASH DETECTED!"},
      {"terminate",
       "_terminate.dmp",
       "crash-dumps",
       {"] TERMINATE HANDLER CALLED - Unhandled C++ exception!\nException: test fault\n"},
       "TERMINATE HANDLER CALLED"},
      {"abort", "_abort.dmp", "crash-dumps", {}, "[ABORT] SIGABRT intercepted; generating minidump before exit"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fault);
    // Each case starts without the last one's service entry, dumps and logs, or the count of one
    // dump and the log checks would see old files. The error code overload keeps a missing folder
    // from throwing.
    std::error_code ec;
    fs::remove_all(temp_.path() / "services", ec);
    fs::remove_all(data_, ec);
    ::setenv("VANTORIX_TEST_FAULT", c.fault, 1);
    (void)Run("vantorix-service");  // may see the service running, or already gone
    ::unsetenv("VANTORIX_TEST_FAULT");
    platform::ServiceStatusProcess status;
    ASSERT_TRUE(platform::WaitForServiceState(kService, platform::kServiceStopped, 15s, &status));
    // A crash must be told apart from an ordered stop, which records 0.
    EXPECT_EQ(status.status.win32_exit_code, platform::kErrorProcessAborted);

    std::vector<fs::path> dumps;
    // With the error code, a missing folder yields no entries, so the count check fails instead of
    // an exception ending the test.
    for (const auto& entry : fs::directory_iterator(data_ / c.folder, ec)) dumps.push_back(entry.path());
    ASSERT_EQ(dumps.size(), 1u);
    EXPECT_TRUE(dumps[0].filename().string().ends_with(c.dump_suffix)) << dumps[0];
    struct stat st {};
    ASSERT_EQ(::stat(dumps[0].c_str(), &st), 0);
    // The dump must be readable and writable by its owner alone.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    const std::string dump = vantorix::testing::ReadFile(dumps[0]);
    EXPECT_THAT(dump, HasSubstr("=== MEMORY MAP ===\n"));
    // Start-up, where the fault is raised, runs on the service worker thread.
    EXPECT_THAT(dump, HasSubstr("Thread: vx-svc-worker (ID "));
    if (!c.crash_log.empty()) {
      EXPECT_TRUE(InOrder(vantorix::testing::ReadFile(data_ / "log" / "vantorix_crash.log"), c.crash_log));
    }
    EXPECT_THAT(Log("service_main"), HasSubstr(c.main_log));
  }
}

TEST_F(ServiceShellTest, ScReportsErrorsForAMissingService) {
  // Nothing is installed in this root, and 1060 is the Windows error for a service that does not
  // exist.
  auto query = Run("vantorix-sc", {"query", "NoSuchService"});
  EXPECT_NE(query.exit_code, 0);
  EXPECT_THAT(query.output, HasSubstr("FAILED 1060"));
  auto stop = Run("vantorix-sc", {"stop", "NoSuchService"});
  EXPECT_THAT(stop.output, HasSubstr("FAILED 1060"));
}

}  // namespace
