/*
 * Tests a service database and its dispatcher against real processes and sockets. Definitions are
 * created under a temporary platform root, services are started as separate sleeping scripts or
 * run on a thread of the test itself, and their state is read back through status queries and the
 * recorded history. A control goes from ControlService to the dispatcher, which calls the handler
 * on its own thread; the handler sets a flag that the service's main loop watches. A service is
 * created before it is started or dispatched, and the dispatcher accepts a process only when the
 * start marker in its environment names that service.
 */
#include "Platform/service_control.h"

#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "Platform/diagnostics.h"
#include "Platform/paths.h"
#include "Platform/program_search.h"
#include "support/path_decoys.h"
#include "support/temp_folder.h"
#include "support/test_roots.h"
#include "support/wait_until.h"

namespace vantorix::platform {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Gives each test its own service database. Tests that start a process must add its id to spawned_
// as soon as they know it, so that a failed assertion further down still ends with the process
// killed.
class ServiceDatabaseTest : public ::testing::Test {
 protected:
  void TearDown() override {
    // Never leave a spawned stand-in behind.
    for (int pid : spawned_) ::kill(pid, SIGKILL);
  }

  // An executable that never connects to the dispatcher: it just lives.
  fs::path SleeperScript() {
    auto path = temp_.path() / "sleeper.sh";
    // exec replaces the shell with sleep under the same process id, so a signal to the recorded id
    // ends the whole service and leaves no sleep behind. The 30 seconds bound its life if nothing
    // kills it.
    vantorix::testing::WriteFile(path, "#!/bin/sh\nexec sleep 30\n");
    fs::permissions(path, fs::perms::owner_all);
    return path;
  }

  // The texts are derived from the name, so a test can work out what it should read back: "Demo"
  // gives "Display Demo".
  ServiceDefinition Definition(const std::string& name, const fs::path& exe) {
    ServiceDefinition d;
    d.name = name;
    d.display_name = "Display " + name;
    d.description = "Description of " + name;
    d.executable = exe;
    d.start_type = kServiceAutoStart;
    return d;
  }

  // Declared before root_, which is built from its path; members are destroyed in reverse order,
  // so root_ goes while the folder still exists.
  vantorix::testing::TempFolder temp_;
  vantorix::testing::ScopedPlatformRoot root_{temp_.path()};
  // Ids of processes already dead may stay in the list: TearDown ignores the result of kill.
  std::vector<int> spawned_;
};

TEST_F(ServiceDatabaseTest, InstallQueryAndTheAlreadyExistsError) {
  ServiceStatusProcess status;
  EXPECT_EQ(QueryServiceStatus("Missing", &status), kErrorServiceDoesNotExist);

  auto def = Definition("Demo", "/usr/bin/true");
  ASSERT_EQ(CreateService(def), kErrorSuccess);
  def.display_name = "Changed";
  EXPECT_EQ(CreateService(def), kErrorServiceExists);

  ServiceDefinition stored;
  ASSERT_EQ(QueryServiceDefinition("Demo", &stored), kErrorSuccess);
  EXPECT_EQ(stored.display_name, "Display Demo");  // an existing service is never changed
  EXPECT_EQ(stored.description, "Description of Demo");
  EXPECT_EQ(stored.executable, "/usr/bin/true");
  EXPECT_EQ(stored.start_type, kServiceAutoStart);

  ASSERT_EQ(QueryServiceStatus("Demo", &status), kErrorSuccess);
  EXPECT_EQ(status.status.current_state, kServiceStopped);
  // A service that is not running has process id 0, which the other tests rely on to tell a live
  // one.
  EXPECT_EQ(status.process_id, 0);
  EXPECT_EQ(ControlService("Demo", kServiceControlStop, nullptr), kErrorServiceNotActive);
}

TEST_F(ServiceDatabaseTest, RefusesNamesAndTextsThatWouldLeaveTheirFolderOrLine) {
  // The names cover an empty one, steps to the same or a parent folder, a path separator and
  // characters outside plain names; a service's name is also the name of its folder under
  // ServicesFolder().
  for (const char* name : {"", ".", "..", "../evil", "a/b", "with space", "semi;colon"}) {
    EXPECT_EQ(CreateService(Definition(name, "/usr/bin/true")), kErrorInvalidName) << name;
  }
  auto def = Definition("Demo", "/usr/bin/true");
  // The newline would let the rest of the description stand as a line of its own in the stored
  // definition, where it looks like another setting.
  def.description = "line\nImagePath=/tmp/evil";
  EXPECT_EQ(CreateService(def), kErrorInvalidParameter);
  // The refusal has to come before anything is written, not after a definition is already in
  // place.
  EXPECT_FALSE(fs::exists(ServicesFolder() / "Demo" / "definition"));
}

TEST_F(ServiceDatabaseTest, AProcessThatDiesWithoutReportingIsStoppedAborted) {
  ASSERT_EQ(CreateService(Definition("Sleeper", SleeperScript())), kErrorSuccess);
  ASSERT_EQ(StartService("Sleeper"), kErrorSuccess);
  ServiceStatusProcess status;
  ASSERT_EQ(QueryServiceStatus("Sleeper", &status), kErrorSuccess);
  ASSERT_GT(status.process_id, 0);
  spawned_.push_back(status.process_id);
  // The script never reports a state, so the service stays at the one recorded for it at the
  // start.
  EXPECT_EQ(status.status.current_state, kServiceStartPending);

  // A pending start already counts as running, so a second start is refused and no second process
  // appears.
  EXPECT_EQ(StartService("Sleeper"), kErrorServiceAlreadyRunning);
  // Not connected, so it accepts no STOP yet; and a live service is not deleted.
  EXPECT_EQ(ControlService("Sleeper", kServiceControlStop, nullptr), kErrorServiceCannotAcceptControl);
  EXPECT_EQ(DeleteService("Sleeper"), kErrorServiceAlreadyRunning);

  ASSERT_EQ(::kill(status.process_id, SIGKILL), 0);
  ServiceStatusProcess after;
  ASSERT_TRUE(WaitForServiceState("Sleeper", kServiceStopped, 5s, &after));
  // Nobody reported this stop. It is concluded from the process being gone, and the exit code sets
  // it apart from a service that ended by its own report.
  EXPECT_EQ(after.status.win32_exit_code, kErrorProcessAborted);
  EXPECT_EQ(after.process_id, 0);

  EXPECT_EQ(DeleteService("Sleeper"), kErrorSuccess);
  EXPECT_EQ(QueryServiceStatus("Sleeper", &after), kErrorServiceDoesNotExist);
  EXPECT_FALSE(fs::exists(ServicesFolder() / "Sleeper"));
}

// The parent and state of a process from /proc/<pid>/stat; nullopt when gone.
std::optional<std::pair<int, char>> ParentAndState(int pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(in, line)) return std::nullopt;
  // The command name stands in parentheses and may itself hold spaces or a ")", so the fields are
  // counted from the last one: in "12 (a) b) S 1" the state is S and the parent 1.
  const auto close = line.rfind(')');
  // The state sits two characters past the parenthesis; a line too short to hold it and the
  // character after it is treated like a missing process.
  if (close == std::string::npos || close + 4 > line.size()) return std::nullopt;
  std::istringstream rest(line.substr(close + 2));
  char state = 0;
  int parent = 0;
  rest >> state >> parent;
  return std::make_pair(parent, state);
}

// The children of this process that exited and wait to be reaped.
std::vector<int> OwnZombies() {
  std::vector<int> zombies;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename().string();
    // /proc also lists entries such as "self" and "meminfo"; names made of digits alone are
    // processes, and the check keeps stoi from throwing on the others.
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    // A process can end between the listing and this read; it then gives nullopt and is skipped.
    const auto info = ParentAndState(std::stoi(name));
    if (info && info->first == ::getpid() && info->second == 'Z') zombies.push_back(std::stoi(name));
  }
  return zombies;
}

TEST_F(ServiceDatabaseTest, AStartedServiceIsNoChildOfItsStarterAndLeavesNoZombie) {
  ASSERT_EQ(CreateService(Definition("Sleeper", SleeperScript())), kErrorSuccess);
  ASSERT_EQ(StartService("Sleeper"), kErrorSuccess);
  ServiceStatusProcess status;
  ASSERT_EQ(QueryServiceStatus("Sleeper", &status), kErrorSuccess);
  ASSERT_GT(status.process_id, 0);
  spawned_.push_back(status.process_id);
  const auto started = ParentAndState(status.process_id);
  ASSERT_TRUE(started.has_value());
  // Were the service a direct child, the test process would have to reap it, and a long-lived
  // starter would collect zombies.
  EXPECT_NE(started->first, ::getpid());

  ASSERT_EQ(::kill(status.process_id, SIGKILL), 0);
  ASSERT_TRUE(WaitForServiceState("Sleeper", kServiceStopped, 5s, nullptr));
  // The stopped state may be seen before the process has turned into a zombie or been reaped, so
  // wait for either; otherwise the zombie check below could run too early and pass without proving
  // anything.
  ASSERT_TRUE(vantorix::testing::WaitUntil(
      [&] {
        const auto now = ParentAndState(status.process_id);
        return !now || now->second == 'Z';
      },
      5s));
  EXPECT_EQ(OwnZombies(), std::vector<int>{});
}

// A service starts as root from whatever console asked for it: what it runs
// by name is found in the system folders, not that console's PATH.
TEST_F(ServiceDatabaseTest, AStartedServiceGetsTheSystemPathWhateverItsStarterHad) {
  // Set up before the service is started, so the starter already has the decoy in its environment
  // when the new process gets its own.
  const vantorix::testing::PathDecoys decoys({"sleep"});
  const fs::path seen = temp_.path() / "path.txt";
  const fs::path script = temp_.path() / "path-sleeper.sh";
  // The script first records the PATH it was given, then looks up sleep through that same PATH, so
  // the file and the program that runs both show what the service received.
  vantorix::testing::WriteFile(script, "#!/bin/sh\necho \"$PATH\" > '" + seen.string() + "'\nexec sleep 30\n");
  fs::permissions(script, fs::perms::owner_all);
  ASSERT_EQ(CreateService(Definition("PathSleeper", script)), kErrorSuccess);
  ASSERT_EQ(StartService("PathSleeper"), kErrorSuccess);
  ServiceStatusProcess status;
  ASSERT_EQ(QueryServiceStatus("PathSleeper", &status), kErrorSuccess);
  ASSERT_GT(status.process_id, 0);
  spawned_.push_back(status.process_id);
  ASSERT_TRUE(vantorix::testing::WaitUntil(
      [&] { return vantorix::testing::ReadFile(seen) == std::string(kSystemProgramPath) + "\n"; }, 20s))
      << vantorix::testing::ReadFile(seen);
  // The sleep it then ran is the system's: it still runs, and the decoy never ran.
  ASSERT_TRUE(vantorix::testing::WaitUntil(
      [&] {
        // comm holds the name of the program now running under this id, so it reads "sleep" only
        // once the script's exec has succeeded.
        std::ifstream comm("/proc/" + std::to_string(status.process_id) + "/comm");
        std::string name;
        return std::getline(comm, name) && name == "sleep";
      },
      20s));
  EXPECT_FALSE(decoys.Ran("sleep"));
}

TEST_F(ServiceDatabaseTest, StartOfAMissingExecutableFails) {
  // Creating a service does not check that its executable exists; the failure shows up at the
  // start.
  ASSERT_EQ(CreateService(Definition("Ghost", temp_.path() / "no-such-program")), kErrorSuccess);
  EXPECT_NE(StartService("Ghost"), kErrorSuccess);
  ServiceStatusProcess status;
  ASSERT_EQ(QueryServiceStatus("Ghost", &status), kErrorSuccess);
  // The failed start must not leave the service pending, or it would look alive with no process
  // behind it.
  EXPECT_EQ(status.status.current_state, kServiceStopped);
}

TEST_F(ServiceDatabaseTest, DispatcherRefusesAProcessWithoutTheStartMarker) {
  ::unsetenv(kServiceStartMarker);
  ::setenv("INVOCATION_ID", "0123456789abcdef", 1);  // started by systemd without the marker
  ::setenv("NOTIFY_SOCKET", "/nonexistent", 1);
  auto main_fn = [](std::uint32_t, char**) {};
  EXPECT_EQ(StartServiceCtrlDispatcher("Demo", main_fn), kErrorFailedServiceControllerConnect);
  ::setenv(kServiceStartMarker, "OtherService", 1);
  // A marker alone is not enough: it has to name the service that is being dispatched.
  EXPECT_EQ(StartServiceCtrlDispatcher("Demo", main_fn), kErrorFailedServiceControllerConnect);
  // With no dispatcher running for the service there is nothing to attach a handler to, and the
  // handle returned is 0.
  EXPECT_EQ(RegisterServiceCtrlHandler("Demo", [](std::uint32_t) {}), 0u);
  ::unsetenv(kServiceStartMarker);
  ::unsetenv("INVOCATION_ID");
  ::unsetenv("NOTIFY_SOCKET");
}

// A service run inside this process: the dispatcher on a thread of the test.
struct InProcessService {
  // The state is static because Handler and Main are static functions that receive no object. The
  // handle is set by Main before its first report, and Handler uses it from the dispatcher's
  // thread.
  static inline ServiceStatusHandle handle = 0;
  static inline std::atomic<bool> stop{false};
  static inline std::atomic<std::thread::id> handler_thread{};
  static inline std::mutex controls_mutex;
  static inline std::vector<std::uint32_t> controls;

  // Records each control, then acts on STOP alone. It reports the pending stop before it sets the
  // flag; in the other order Main could report STOPPED first and the history would end in
  // STOP_PENDING.
  static void Handler(std::uint32_t control) {
    {
      std::lock_guard lock(controls_mutex);
      controls.push_back(control);
    }
    if (control != kServiceControlStop) return;
    handler_thread.store(std::this_thread::get_id());
    ServiceStatus s;
    s.current_state = kServiceStopPending;
    s.controls_accepted = kServiceAcceptStop;
    s.checkpoint = 2;
    s.wait_hint_ms = 60000;
    SetServiceStatus(handle, s);
    stop.store(true);
  }

  // Plays a whole service life: register, report the pending start, report running, wait for the
  // flag, report the stop. Registration comes first because each report needs the handle.
  static void Main(std::uint32_t, char**) {
    handle = RegisterServiceCtrlHandler("InProc", Handler);
    ServiceStatus s;
    s.current_state = kServiceStartPending;
    s.checkpoint = 1;
    s.wait_hint_ms = 3000;
    SetServiceStatus(handle, s);
    s.current_state = kServiceRunning;
    s.controls_accepted = kServiceAcceptStop;
    s.checkpoint = 0;
    s.wait_hint_ms = 0;
    SetServiceStatus(handle, s);
    while (!stop.load()) std::this_thread::sleep_for(10ms);
    // checkpoint is still 0 from the running report, which is why the last expected checkpoint is
    // 0 and not the handler's 2.
    s.current_state = kServiceStopped;
    SetServiceStatus(handle, s);
  }
};

TEST_F(ServiceDatabaseTest, ControlsReachTheHandlerOnTheDispatcherThreadAndReportsAreRecorded) {
  // A datagram socket standing in for systemd's notification socket.
  const std::string notify_path = (temp_.path() / "notify.sock").string();
  // A datagram socket keeps message boundaries, so each recv below returns one notification and
  // they can be counted.
  int notify_fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(notify_fd, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, notify_path.c_str(), sizeof(addr.sun_path) - 1);
  // Bound before the dispatcher starts, so that the first notification already finds its receiver
  // and waits in the queue.
  ASSERT_EQ(::bind(notify_fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
  ::setenv("NOTIFY_SOCKET", notify_path.c_str(), 1);
  ::setenv(kServiceStartMarker, "InProc", 1);
  ASSERT_EQ(CreateService(Definition("InProc", "/usr/bin/true")), kErrorSuccess);

  std::atomic<std::thread::id> dispatcher_thread{};
  std::atomic<std::uint32_t> dispatcher_result{99};
  std::thread dispatcher([&] {
    dispatcher_thread.store(std::this_thread::get_id());
    dispatcher_result.store(StartServiceCtrlDispatcher("InProc", InProcessService::Main));
  });
  ServiceStatusProcess status;
  ASSERT_TRUE(WaitForServiceState("InProc", kServiceRunning, 5s, &status));
  // The service runs on threads of this process, so the recorded id is the test's own.
  EXPECT_EQ(status.process_id, ::getpid());
  EXPECT_EQ(ControlService("InProc", kServiceControlInterrogate, nullptr), kErrorSuccess);
  ServiceStatus after;
  EXPECT_EQ(ControlService("InProc", kServiceControlStop, &after), kErrorSuccess);
  // Joining first lets the checks below read controls without its mutex, and makes sure that the
  // last report is recorded and sent.
  dispatcher.join();
  EXPECT_EQ(std::getenv(kServiceStartMarker), nullptr);  // consumed: children never inherit it
  ::unsetenv("NOTIFY_SOCKET");

  EXPECT_EQ(dispatcher_result.load(), kErrorSuccess);
  EXPECT_EQ(InProcessService::handler_thread.load(), dispatcher_thread.load());
  EXPECT_EQ(InProcessService::controls, (std::vector<std::uint32_t>{kServiceControlInterrogate, kServiceControlStop}));
  EXPECT_FALSE(fs::exists(ServicesFolder() / "InProc" / "control.sock"));

  const auto history = ReadStatusHistory("InProc");
  // Four reports: two from Main (pending, running), one from Handler (stop pending) and the last
  // from Main (stopped). INTERROGATE adds none, since Handler returns early for it.
  ASSERT_EQ(history.size(), 4u);
  const std::uint32_t states[] = {kServiceStartPending, kServiceRunning, kServiceStopPending, kServiceStopped};
  const std::uint32_t checkpoints[] = {1, 0, 2, 0};
  for (std::size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(history[i].status.current_state, states[i]) << i;
    EXPECT_EQ(history[i].status.checkpoint, checkpoints[i]) << i;
    EXPECT_EQ(history[i].process_id, ::getpid());
  }
  EXPECT_EQ(history[2].status.wait_hint_ms, 60000u);
  ASSERT_EQ(QueryServiceStatus("InProc", &status), kErrorSuccess);
  EXPECT_EQ(status.status.current_state, kServiceStopped);
  EXPECT_EQ(status.process_id, 0);

  // One notification per report, in order.
  std::vector<std::string> messages;
  char buffer[512];
  while (true) {
    // The senders have finished by now, so an empty queue means the end; MSG_DONTWAIT makes recv
    // fail there instead of blocking for ever.
    ssize_t n = ::recv(notify_fd, buffer, sizeof(buffer), MSG_DONTWAIT);
    if (n <= 0) break;
    messages.emplace_back(buffer, static_cast<std::size_t>(n));
  }
  ::close(notify_fd);
  ASSERT_EQ(messages.size(), 4u);
  // The wait hint of 3000 ms becomes 3000000 microseconds.
  EXPECT_NE(messages[0].find("EXTEND_TIMEOUT_USEC=3000000"), std::string::npos);
  EXPECT_NE(messages[1].find("READY=1"), std::string::npos);
  EXPECT_NE(messages[2].find("STOPPING=1"), std::string::npos);
  EXPECT_NE(messages[3].find("STATUS=Stopped"), std::string::npos);
}

// A service whose control loop meets a poll error: the error is reported,
// and SIGTERM still stops the service.
struct PollFaultService {
  static inline ServiceStatusHandle handle = 0;
  static inline std::atomic<bool> stop{false};
  static void Handler(std::uint32_t control) {
    // The handler reports nothing and only sets the flag; Main then returns without reporting
    // STOPPED itself.
    if (control == kServiceControlStop) stop.store(true);
  }
  static void Main(std::uint32_t, char**) {
    handle = RegisterServiceCtrlHandler("PollFault", Handler);
    ServiceStatus s;
    s.current_state = kServiceRunning;
    s.controls_accepted = kServiceAcceptStop;
    SetServiceStatus(handle, s);
    while (!stop.load()) std::this_thread::sleep_for(5ms);
  }
};

// Set by the diagnostic sink and polled by the test's main thread, hence atomic. A message of
// either level sets it; the expected output below is what demands an error.
std::atomic<bool> g_poll_fault_reported{false};
// An empty handler is enough: the default action of SIGUSR2 would end the process.
extern "C" void IgnoreSignal(int) {}

TEST_F(ServiceDatabaseTest, APollErrorIsReportedAndSigtermStillStopsTheService) {
  // The "fast" style forks at the statement and carries on from there, so the child keeps the
  // fixture's root and the service created next.
  GTEST_FLAG_SET(death_test_style, "fast");
  ASSERT_EQ(CreateService(Definition("PollFault", "/usr/bin/true")), kErrorSuccess);
  // The child process takes the changed signal handler, descriptor limit and sink with it when it
  // exits. Once the service runs, the limit drops to 1 and SIGUSR2 breaks the waiting poll, so the
  // next poll asks for too many descriptors and fails. After the report, SIGTERM must still reach
  // the handler as a STOP. Exit code 3 means the service never ran; 0 leaves the verdict to the
  // text on stderr.
  EXPECT_EXIT(
      {
        ::alarm(30);  // a dispatcher that lost its control loop never returns
        ::setenv(kServiceStartMarker, "PollFault", 1);
        SetDiagnosticSink([](DiagnosticLevel level, std::string_view message) {
          // A string_view need not end in a null byte, so the length is passed along with the
          // pointer.
          std::fprintf(stderr, "%s %.*s\n", level == DiagnosticLevel::kError ? "error" : "warning",
                       static_cast<int>(message.size()), message.data());
          // Set after the message is printed: the main thread goes on to SIGTERM and its closing
          // line, and the expected output wants the error first.
          g_poll_fault_reported.store(true);
        });
        struct sigaction sa {};
        sa.sa_handler = IgnoreSignal;  // no SA_RESTART: interrupts the poll
        sigemptyset(&sa.sa_mask);
        ::sigaction(SIGUSR2, &sa, nullptr);
        std::atomic<std::uint32_t> result{99};
        std::thread dispatcher([&] { result.store(StartServiceCtrlDispatcher("PollFault", PollFaultService::Main)); });
        if (!WaitForServiceState("PollFault", kServiceRunning, 10s, nullptr)) std::_Exit(3);
        // poll() refuses more descriptors than the limit allows: EINVAL.
        rlimit limit{};
        ::getrlimit(RLIMIT_NOFILE, &limit);
        limit.rlim_cur = 1;
        ::setrlimit(RLIMIT_NOFILE, &limit);
        ::pthread_kill(dispatcher.native_handle(), SIGUSR2);
        const auto deadline = std::chrono::steady_clock::now() + 10s;
        while (!g_poll_fault_reported.load() && std::chrono::steady_clock::now() < deadline) {
          // When the deadline passes, the loop just ends; the missing error text then fails the
          // match.
          std::this_thread::sleep_for(5ms);
        }
        ::kill(::getpid(), SIGTERM);
        dispatcher.join();
        std::fprintf(stderr, "dispatcher returned %u, stopped %d\n", result.load(), PollFaultService::stop.load());
        std::fflush(stderr);
        std::_Exit(0);
      },
      ::testing::ExitedWithCode(0),
      "error Service control: poll failed \\(Invalid argument\\); retrying(.|\n)*dispatcher returned 0, stopped 1");
}

TEST(ServiceStateName, NamesTheStates) {
  EXPECT_EQ(ServiceStateName(kServiceStopped), "STOPPED");
  EXPECT_EQ(ServiceStateName(kServiceStartPending), "START_PENDING");
  EXPECT_EQ(ServiceStateName(kServiceStopPending), "STOP_PENDING");
  EXPECT_EQ(ServiceStateName(kServiceRunning), "RUNNING");
  // An unknown state keeps its number in the text.
  EXPECT_EQ(ServiceStateName(42), "UNKNOWN(42)");
}

}  // namespace
}  // namespace vantorix::platform
