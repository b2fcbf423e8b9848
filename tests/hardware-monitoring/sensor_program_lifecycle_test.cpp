// Starting, watching, restarting and stopping the sensor program through its
// client and the hardware monitor.
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "Core/hardware-monitoring/LHMService/integration/lhm_service_loader.h"
#include "Core/hardware-monitoring/hardware_monitor.h"
#include "Core/hardware-monitoring/hardware_monitor_impl.h"
#include "Platform/local_socket.h"
#include "Platform/proc_process.h"
#include "Platform/unique_fd.h"
#include "support/test_roots.h"
#include "support/wait_until.h"

namespace vantorix::hardware {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

using testing::WaitUntil;

// Whether a child of ours runs the named program.
bool HasChildNamed(const std::string& comm) {
  for (const std::uint32_t pid : platform::ListProcessIds()) {
    const auto process = platform::ProcessHandle::Open(pid);
    const auto stat = process ? process->ReadStat() : std::nullopt;
    if (stat && stat->ppid == static_cast<std::uint32_t>(::getpid()) && stat->comm == comm) return true;
  }
  return false;
}

// The process id of whoever listens on the sensor socket.
pid_t ProgramPid() {
  int error = 0;
  platform::MessageSocket socket = platform::MessageSocket::Connect(LHMServiceSocketPath(), &error);
  const auto peer = socket.Peer();
  return peer ? peer->pid : 0;
}

// Whether the process has come to a stop (state T): a stop signal takes effect
// only when its target is next scheduled.
bool Stopped(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  const auto close = text.rfind(')');
  return close != std::string::npos && close + 2 < text.size() && text[close + 2] == 'T';
}

// The longest the client waits for a started program to listen: 300 ms, then
// its connect attempts 200 ms apart. Readiness is waited for that long, the
// product's own bound, not for a guess at a loaded machine's start-up.
const auto kProgramStart = 300ms + LHMServiceOptions{}.connect_attempts * 200ms;

HardwareMonitorOptions RealProgram() {
  HardwareMonitorOptions options;
  options.lhm.candidates = {testing::SensorProgram()};
  options.restart_backoff_initial = 200ms;
  // A query unanswered within the product's 5 s closes the connection; on a
  // loaded machine under ThreadSanitizer an answer can take that long, and
  // these tests are about the program's life, not its answer time (the
  // time-out tests set their own).
  options.lhm.read_timeout = 60s;
  return options;
}

TEST(SensorProgramLifecycle, ReadyQueriedKilledAndRestarted) {
  testing::TestRoots roots("workstation");
  HardwareMonitor monitor(RealProgram());
  ASSERT_TRUE(WaitUntil([&] { return monitor.GetLHMStatus().ready; }, kProgramStart));
  EXPECT_EQ(monitor.GetLHMStatus().message, "LibreHardwareMonitor ready");

  monitor.StartSensorCycle();
  auto sensors = monitor.GetImpl()->GetCachedSensors();
  EXPECT_FALSE(sensors->cpu_sensors.empty());
  EXPECT_FALSE(sensors->gpu_sensors.empty());
  EXPECT_TRUE(monitor.GetImpl()->HasSensorClient());

  const pid_t first = ProgramPid();
  ASSERT_GT(first, 0);
  ASSERT_EQ(::kill(first, SIGKILL), 0);
  ASSERT_TRUE(WaitUntil([&] { return !monitor.GetLHMStatus().ready; }, 30s));
  // The lists of the last answer stay, but the client is gone until the restart.
  EXPECT_FALSE(monitor.GetImpl()->GetCachedSensors()->cpu_sensors.empty());

  ASSERT_TRUE(
      WaitUntil([&] { return monitor.GetLHMStatus().ready; }, RealProgram().restart_backoff_initial + kProgramStart));
  const pid_t second = ProgramPid();
  EXPECT_GT(second, 0);
  EXPECT_NE(second, first);
  monitor.StartSensorCycle();
  EXPECT_FALSE(monitor.GetImpl()->GetCachedSensors()->cpu_sensors.empty());
}

// The answer's time-out of these tests: short, so a test that waits it out
// stays short. A wait is bound by it from below (the receive never gives up
// sooner; its millisecond rounding takes at most one off), not by a guess at
// how late a loaded machine returns.
constexpr auto kAnswerTimeout = 1000ms;

TEST(SensorProgramLifecycle, CycleNoticesABrokenConnection) {
  testing::TestRoots roots("workstation");
  HardwareMonitorOptions options = RealProgram();
  options.lhm.read_timeout = kAnswerTimeout;
  HardwareMonitor monitor(options);
  ASSERT_TRUE(WaitUntil([&] { return monitor.GetLHMStatus().ready; }, kProgramStart));
  const pid_t program = ProgramPid();
  ASSERT_GT(program, 0);
  ASSERT_EQ(::kill(program, SIGSTOP), 0);  // alive, but never answers
  ASSERT_TRUE(WaitUntil([&] { return Stopped(program); }, 30s));
  const auto start = Clock::now();
  monitor.StartSensorCycle();
  EXPECT_GE(Clock::now() - start, kAnswerTimeout - 1ms);
  EXPECT_FALSE(monitor.GetLHMStatus().ready);
  EXPECT_TRUE(monitor.GetImpl()->GetCachedSensors()->cpu_sensors.empty());
}

TEST(SensorProgramLifecycle, KilledServiceLeavesNoSensorProgram) {
  testing::TestRoots roots("workstation");
  // Orphans of the child below become ours, so we can see them end.
  ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
  int pipe_fds[2];
  ASSERT_EQ(::pipe(pipe_fds), 0);
  const pid_t service = ::fork();
  ASSERT_GE(service, 0);
  if (service == 0) {
    ::close(pipe_fds[0]);
    HardwareMonitor monitor(RealProgram());
    pid_t program = 0;
    if (WaitUntil([&] { return monitor.GetLHMStatus().ready; }, kProgramStart)) program = ProgramPid();
    (void)!::write(pipe_fds[1], &program, sizeof(program));
    for (;;) ::pause();
  }
  ::close(pipe_fds[1]);
  pid_t program = 0;
  ASSERT_EQ(::read(pipe_fds[0], &program, sizeof(program)), static_cast<ssize_t>(sizeof(program)));
  ASSERT_GT(program, 0);
  ::kill(service, SIGKILL);
  ::waitpid(service, nullptr, 0);
  const bool gone = WaitUntil([&] { return ::waitpid(program, nullptr, WNOHANG) == program; }, 30s);
  if (!gone) ::kill(program, SIGKILL);
  EXPECT_TRUE(gone);
}

TEST(SensorProgramLifecycle, SilentServerTimesOutWithEmptyLists) {
  testing::TestRoots roots;
  int error = 0;
  platform::MessageListener listener = platform::MessageListener::Listen(LHMServiceSocketPath(), &error);
  ASSERT_TRUE(listener.IsOpen()) << error;
  std::atomic<bool> stop{false};
  std::thread server([&] {
    std::vector<platform::MessageSocket> held;  // accepted, read, never answered
    while (!stop) {
      platform::MessageSocket client = listener.Accept();
      if (client.IsOpen()) held.push_back(std::move(client));
      std::this_thread::sleep_for(5ms);
    }
  });
  LHMServiceOptions options;
  options.candidates = {"/bin/sleep"};  // a child that lives but never listens
  options.read_timeout = kAnswerTimeout;
  auto wrapper = CreateLHMServiceWrapper(options);
  ASSERT_TRUE(wrapper->Initialize());
  const auto start = Clock::now();
  const AllSensorData data = wrapper->GetAllSensors();
  EXPECT_GE(Clock::now() - start, kAnswerTimeout - 1ms);
  EXPECT_TRUE(data.cpu_sensors.empty() && data.gpu_sensors.empty() && data.memory_sensors.empty() &&
              data.storage_sensors.empty() && data.motherboard_sensors.empty() && data.battery_sensors.empty());
  // Closed, and not opened again by a reconnect.
  EXPECT_FALSE(wrapper->IsConnected());
  wrapper->Shutdown();
  wrapper->Shutdown();
  stop = true;
  server.join();
}

TEST(SensorProgramLifecycle, AProgramReachedThroughALinkIntoAWritableFolderIsNotStarted) {
  namespace fs = std::filesystem;
  testing::TestRoots roots;
  // The real file lies in a folder anyone may write to; only the link lies
  // in a folder of ours. Run, the program would leave a mark.
  const fs::path open = roots.Root() / "open";
  const fs::path ours = roots.Root() / "ours";
  const fs::path mark = roots.Root() / "started";
  fs::create_directories(open);
  fs::create_directories(ours);
  fs::permissions(open, fs::perms::all);
  fs::permissions(ours, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec | fs::perms::others_read |
                            fs::perms::others_exec);
  testing::WriteFile(open / "VantorixLHMService", "#!/bin/sh\necho started > '" + mark.string() + "'\n");
  fs::permissions(open / "VantorixLHMService", fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
  fs::create_symlink(open / "VantorixLHMService", ours / "VantorixLHMService");

  LHMServiceOptions options;
  options.candidates = {ours / "VantorixLHMService"};
  options.connect_attempts = 3;
  auto wrapper = CreateLHMServiceWrapper(options);
  EXPECT_FALSE(wrapper->Initialize());
  wrapper->Shutdown();
  EXPECT_FALSE(fs::exists(mark));
}

TEST(SensorProgramLifecycle, DestroyingTheMonitorDuringTheConnectLoop) {
  testing::TestRoots roots;
  HardwareMonitorOptions options;
  options.lhm.candidates = {"/bin/sleep"};  // never opens the socket: the loop would run 40 s
  auto monitor = std::make_unique<HardwareMonitor>(options);
  // The child has started: the monitor is in its connect loop.
  ASSERT_TRUE(WaitUntil([] { return HasChildNamed("sleep"); }, 5s));
  EXPECT_TRUE(monitor->GetLHMStatus().initializing);
  EXPECT_EQ(monitor->GetLHMStatus().message, "LibreHardwareMonitor initializing...");
  const auto start = Clock::now();
  monitor.reset();
  // Far below the 40 s the loop would run: the stop leaves it, and the child
  // gets its 2 s after SIGTERM before it is killed (a loaded machine under a
  // sanitizer takes seconds for that).
  EXPECT_LT(Clock::now() - start, 20s);
  // The started child was stopped and reaped.
  int status = 0;
  EXPECT_EQ(::waitpid(-1, &status, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD);
}

TEST(SensorProgramLifecycle, MissingProgramMeansNotAvailable) {
  testing::TestRoots roots;
  HardwareMonitorOptions options;
  options.lhm.candidates = {roots.Root() / "nowhere" / "VantorixLHMService"};
  HardwareMonitor monitor(options);
  // Not found is final at once: no restart is tried.
  ASSERT_TRUE(WaitUntil(
      [&] {
        const LHMStatus s = monitor.GetLHMStatus();
        return !s.ready && !s.initializing;
      },
      500ms));
  EXPECT_EQ(monitor.GetLHMStatus().message, "LibreHardwareMonitor not available (PDH fallback active)");
  monitor.StartSensorCycle();  // does nothing
  EXPECT_FALSE(monitor.GetImpl()->HasSensorClient());
  EXPECT_TRUE(monitor.GetImpl()->GetCachedSensors()->cpu_sensors.empty());
}

TEST(SensorProgramLifecycle, SocketPathTooLongIsFinalWithoutStartingTheProgram) {
  testing::TestRoots roots;
  const std::filesystem::path deep = roots.Root() / std::string(100, 'r');
  testing::ScopedPlatformRoot deep_root(deep);
  ASSERT_FALSE(platform::FitsSocketAddress(LHMServiceSocketPath()));
  std::atomic<int> made{0};
  HardwareMonitorOptions options = RealProgram();
  options.wrapper_factory = [&](const LHMServiceOptions& lhm) {
    ++made;
    return CreateLHMServiceWrapper(lhm);
  };
  HardwareMonitor monitor(options);
  ASSERT_TRUE(WaitUntil(
      [&] {
        const LHMStatus s = monitor.GetLHMStatus();
        return !s.ready && !s.initializing;
      },
      2s));
  EXPECT_FALSE(monitor.GetImpl()->HasSensorClient());
  EXPECT_FALSE(HasChildNamed("VantorixLHMServ"));  // comm keeps 15 bytes
  // No second client over several back-offs (200 ms each): the error is final.
  EXPECT_FALSE(WaitUntil([&] { return made.load() > 1 || monitor.GetLHMStatus().initializing; }, 1s));
  EXPECT_EQ(made.load(), 1);
}

// A client whose query throws once: the monitor stops using it and starts
// a new one after the back-off.
class ThrowingClient : public ILHMWrapper {
 public:
  explicit ThrowingClient(std::atomic<int>* made) { ++*made; }
  bool Initialize() override { return true; }
  void Shutdown() override {}
  void Update() override {}
  AllSensorData GetAllSensors() const override { throw std::runtime_error("query failed"); }
  std::vector<LHMSensorData> GetCpuSensors() override { return {}; }
  std::vector<LHMSensorData> GetGpuSensors() override { return {}; }
  std::vector<LHMSensorData> GetMemorySensors() override { return {}; }
  std::vector<LHMSensorData> GetStorageSensors() override { return {}; }
  std::vector<LHMSensorData> GetMotherboardSensors() override { return {}; }
  bool IsConnected() const override { return true; }
};

TEST(SensorProgramLifecycle, ThrowingQueryClearsReadyAndRestarts) {
  testing::TestRoots roots;
  std::atomic<int> made{0};
  HardwareMonitorOptions options;
  options.restart_backoff_initial = 50ms;
  options.wrapper_factory = [&](const LHMServiceOptions&) { return std::make_unique<ThrowingClient>(&made); };
  HardwareMonitor monitor(options);
  ASSERT_TRUE(WaitUntil([&] { return monitor.GetLHMStatus().ready; }, kProgramStart));
  monitor.StartSensorCycle();
  EXPECT_FALSE(monitor.GetLHMStatus().ready);
  ASSERT_TRUE(WaitUntil([&] { return made.load() >= 2 && monitor.GetLHMStatus().ready; }, 30s));
}

// A client whose program ends when the test says so: its exit descriptor (an
// eventfd standing in for the pidfd) turns readable and it reports itself
// disconnected.
class EndingClient : public ILHMWrapper {
 public:
  struct Program {
    platform::UniqueFd exit{::eventfd(0, EFD_CLOEXEC)};
    std::atomic<bool> ended{false};
    void End() {
      ended = true;
      const std::uint64_t one = 1;
      (void)!::write(exit.Get(), &one, sizeof(one));
    }
  };
  explicit EndingClient(std::shared_ptr<Program> program) : program_(std::move(program)) {}
  bool Initialize() override { return true; }
  void Shutdown() override {}
  void Update() override {}
  AllSensorData GetAllSensors() const override { return {}; }
  std::vector<LHMSensorData> GetCpuSensors() override { return {}; }
  std::vector<LHMSensorData> GetGpuSensors() override { return {}; }
  std::vector<LHMSensorData> GetMemorySensors() override { return {}; }
  std::vector<LHMSensorData> GetStorageSensors() override { return {}; }
  std::vector<LHMSensorData> GetMotherboardSensors() override { return {}; }
  bool IsConnected() const override { return !program_->ended; }
  int ExitDescriptor() const override { return program_->exit.Get(); }

 private:
  std::shared_ptr<Program> program_;
};

// The supervisor waits on the program's exit descriptor, not on a timer: the
// end is seen through it (a check on a timer would come only after its
// minute), and a restart follows.
TEST(SensorProgramLifecycle, TheProgramsEndIsSeenThroughItsExitDescriptor) {
  testing::TestRoots roots;
  std::mutex mutex;
  std::vector<std::shared_ptr<EndingClient::Program>> programs;
  HardwareMonitorOptions options;
  options.restart_backoff_initial = 50ms;
  options.wrapper_factory = [&](const LHMServiceOptions&) {
    auto program = std::make_shared<EndingClient::Program>();
    std::lock_guard lock(mutex);
    programs.push_back(program);
    return std::make_unique<EndingClient>(program);
  };
  const auto made = [&] {
    std::lock_guard lock(mutex);
    return programs.size();
  };
  HardwareMonitor monitor(options);
  ASSERT_TRUE(WaitUntil([&] { return monitor.GetLHMStatus().ready; }, 30s));
  ASSERT_EQ(made(), 1u);
  {
    std::lock_guard lock(mutex);
    ASSERT_TRUE(programs.front()->exit.Valid());
    programs.front()->End();
  }
  EXPECT_TRUE(WaitUntil([&] { return made() >= 2 && monitor.GetLHMStatus().ready; }, 30s));
}

}  // namespace
}  // namespace vantorix::hardware

namespace vantorix::hardware {
namespace {

// Cycles replace the published lists while collectors on other threads read
// them (run under ThreadSanitizer to see the hand-over is race-free).
TEST(SensorProgramLifecycle, CollectorsReadWhileCyclesRun) {
  testing::TestRoots roots("workstation");
  HardwareMonitor monitor(RealProgram());
  ASSERT_TRUE(WaitUntil([&] { return monitor.GetLHMStatus().ready; }, kProgramStart));
  std::atomic<bool> done{false};
  std::thread cycles([&] {
    for (int i = 0; i < 30; ++i) monitor.StartSensorCycle();
    done = true;
  });
  std::vector<std::thread> readers;
  for (int r = 0; r < 3; ++r) {
    readers.emplace_back([&] {
      while (!done) {
        const CpuInfo cpu = monitor.GetCpuInfo();
        const GpuInfo gpu = monitor.GetGpuInfo();
        const MemoryInfo memory = monitor.GetMemoryInfo();
        EXPECT_EQ(cpu.cores, 12);
        EXPECT_TRUE(gpu.name == "GPU Not Detected" || gpu.name == "AMD Radeon RX 6800/6800 XT / 6900 XT");
        EXPECT_EQ(memory.module_count, 2);
      }
    });
  }
  cycles.join();
  for (auto& t : readers) t.join();
  EXPECT_TRUE(monitor.GetLHMStatus().ready);
}

}  // namespace
}  // namespace vantorix::hardware
