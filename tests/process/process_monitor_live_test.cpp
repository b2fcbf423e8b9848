// The process monitor against the real /proc of this machine.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "Core/hardware-monitoring/process-monitoring/network_process_monitor.h"
#include "Core/hardware-monitoring/process-monitoring/process_monitor.h"
#include "Core/hardware-monitoring/process-monitoring/process_verdict_source.h"
#include "Core/shared-utils/clock.h"
#include "Platform/paths.h"
#include "Platform/proc_process.h"
#include "process/process_list.h"
#include "support/temp_folder.h"
#include "support/wait_until.h"

namespace vantorix::hardware {
namespace {

std::uint64_t OwnVmRssMb() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stoull(line.substr(6)) * 1024 >> 20;
  }
  return 0;
}

TEST(ProcessMonitorLive, OwnProcessAppearsWithItsResidentMemory) {
  platform::SetSystemRoot("/");
  // Touch 64 MiB so the figure is well above rounding.
  std::vector<char> ballast(64 << 20, 1);
  ProcessMonitor monitor;
  monitor.SetNetworkMonitorForTesting(nullptr);
  // Without a security checker every process reads SAFE; with the real one the
  // verdict would depend on how far its worker has got.
  monitor.SetVerdictSourceForTesting(nullptr);
  // The monitor reads the figure somewhere inside Initialize, which itself
  // allocates (threads, tables): the figure lies between the two around it.
  const std::uint64_t before = OwnVmRssMb();
  ASSERT_TRUE(monitor.Initialize());
  const std::uint64_t after = OwnVmRssMb();
  const auto memory = monitor.GetTopMemoryProcesses(100000);
  const ProcessInfo* self = Find(memory, static_cast<std::uint32_t>(::getpid()));
  ASSERT_NE(self, nullptr);
  EXPECT_GE(self->memory_mb + 2, before);
  EXPECT_LE(self->memory_mb, after + 2);
  EXPECT_EQ(self->name, "process_tests");
  EXPECT_NE(self->executable_path.find("process_tests"), std::string::npos);
  EXPECT_EQ(self->security_status, "SAFE");
  EXPECT_EQ(self->state, "SAFE");
  EXPECT_GT(ballast[12345], 0);
  monitor.Shutdown();
}

// Processor time of a process, in seconds, read independently of the monitor.
double CpuSeconds(pid_t pid) {
  std::ifstream file("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  const auto stat = platform::ParseProcStat(text);
  if (!stat) return 0.0;
  return static_cast<double>(stat->utime_ticks + stat->stime_ticks) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

double Seconds() { return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count(); }

// The machine's clock, sped up.
class FastClock final : public Vantorix::Clock {
 public:
  explicit FastClock(double speed) : speed_(speed), origin_(std::chrono::steady_clock::now()) {}
  SteadyTime SteadyNow() const override {
    const auto real = std::chrono::steady_clock::now() - origin_;
    return origin_ + std::chrono::duration_cast<std::chrono::steady_clock::duration>(real * speed_);
  }
  WallTime WallNow() const override { return std::chrono::system_clock::now(); }

 private:
  double speed_;
  SteadyTime origin_;
};

TEST(ProcessMonitorLive, BusyChildShowsItsCpuShare) {
  platform::SetSystemRoot("/");
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    volatile std::uint64_t x = 0;
    for (;;) x = x + 1;
  }
  // The monitor's clock runs five times as fast as the real one: its figures,
  // refreshed every 5 s by that clock, refresh after a real second, and the
  // share it measures is a fifth of the real one.
  constexpr double kSpeed = 5.0;
  const FastClock monitor_clock(kSpeed);
  ProcessMonitor monitor(monitor_clock);
  monitor.SetNetworkMonitorForTesting(nullptr);
  ASSERT_TRUE(monitor.Initialize());  // takes the first sample
  const auto sampled = monitor_clock.SteadyNow();
  const double cpu0 = CpuSeconds(child);
  const double t0 = Seconds();
  // The next update past 5 s of the monitor's clock refreshes the figures.
  EXPECT_TRUE(testing::WaitUntil([&] { return monitor_clock.SteadyNow() - sampled >= std::chrono::seconds(5); },
                                 std::chrono::seconds(10)));
  monitor.Update();
  const auto cpu = monitor.GetTopCpuProcesses(100000);
  const double cpu1 = CpuSeconds(child);
  const double t1 = Seconds();
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
  const ProcessInfo* busy = Find(cpu, static_cast<std::uint32_t>(child));
  ASSERT_NE(busy, nullptr);
  // The share the child really had of the whole machine over the same window
  // (measured beside the monitor, so a loaded machine lowers both alike).
  const double processors = static_cast<double>(::sysconf(_SC_NPROCESSORS_ONLN));
  const double real_share = (cpu1 - cpu0) / (t1 - t0) * 100.0 / processors;
  EXPECT_GT(real_share, 0.0);
  // The monitor's window and ours differ by a scheduling tick or two, which on a
  // loaded machine (the suites run in parallel) moves the share by a few points.
  EXPECT_NEAR(busy->cpu_percent * kSpeed, real_share, std::max(3.0, real_share * 0.5));
}

TEST(ProcessMonitorLive, ShortLivedChildrenShowAsTheirParentsChildrenShare) {
  platform::SetSystemRoot("/");
  // A shell that starts one short-lived program after another: each is born
  // and gone long before the list could read it, and the shell reaps them.
  const pid_t shell = ::fork();
  ASSERT_GE(shell, 0);
  if (shell == 0) {
    ::execl("/bin/sh", "sh", "-c", "while :; do /bin/true; done", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  constexpr double kSpeed = 5.0;
  const FastClock monitor_clock(kSpeed);
  ProcessMonitor monitor(monitor_clock);
  monitor.SetNetworkMonitorForTesting(nullptr);
  monitor.SetVerdictSourceForTesting(nullptr);
  ASSERT_TRUE(monitor.Initialize());
  const auto sampled = monitor_clock.SteadyNow();
  EXPECT_TRUE(testing::WaitUntil([&] { return monitor_clock.SteadyNow() - sampled >= std::chrono::seconds(5); },
                                 std::chrono::seconds(10)));
  monitor.Update();
  const auto cpu = monitor.GetTopCpuProcesses(100000);
  ::kill(shell, SIGKILL);
  ::waitpid(shell, nullptr, 0);
  const ProcessInfo* parent = Find(cpu, static_cast<std::uint32_t>(shell));
  ASSERT_NE(parent, nullptr);
  // In real terms (the monitor's clock runs kSpeed times as fast): the share
  // of the whole machine its children took, which no listed process carries.
  const double processors = static_cast<double>(::sysconf(_SC_NPROCESSORS_ONLN));
  const double children_share = parent->children_cpu_percent * kSpeed;
  RecordProperty("children_share_percent", std::to_string(children_share));
  std::printf("shell: own %.2f %%, children %.2f %% of %g processors\n", parent->cpu_percent * kSpeed, children_share,
              processors);
  // The loop keeps about one processor busy between the shell and its
  // children; the children's part is well above a tenth of one.
  EXPECT_GT(children_share, 10.0 / processors);  // a tenth of one processor
}

TEST(ProcessMonitorLive, OwnWritesShowAsItsDiskRate) {
  platform::SetSystemRoot("/");
  constexpr double kSpeed = 5.0;
  const FastClock monitor_clock(kSpeed);
  ProcessMonitor monitor(monitor_clock);
  monitor.SetNetworkMonitorForTesting(nullptr);
  monitor.SetVerdictSourceForTesting(nullptr);
  ASSERT_TRUE(monitor.Initialize());  // the counters' first read
  const auto sampled = monitor_clock.SteadyNow();

  // 32 MiB sent to storage by this process, synced so it is on the disk.
  testing::TempFolder folder;
  const int fd = ::open(folder.File("written").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  ASSERT_GE(fd, 0);
  const std::string block(1 << 20, 'x');
  for (int i = 0; i < 32; ++i) ASSERT_EQ(::write(fd, block.data(), block.size()), static_cast<ssize_t>(block.size()));
  ASSERT_EQ(::fsync(fd), 0);
  ::close(fd);

  EXPECT_TRUE(testing::WaitUntil([&] { return monitor_clock.SteadyNow() - sampled >= std::chrono::seconds(5); },
                                 std::chrono::seconds(10)));
  monitor.Update();
  const auto disk = monitor.GetTopDiskProcesses(100000);
  const ProcessInfo* self = Find(disk, static_cast<std::uint32_t>(::getpid()));
  ASSERT_NE(self, nullptr);
  // At least the 32 MiB over the monitor's window (5 s and some; the margin
  // is for the moments between its reads and ours).
  const double window_s = std::chrono::duration<double>(monitor_clock.SteadyNow() - sampled).count();
  EXPECT_GE(self->disk_write_bytes_per_sec * window_s, 32.0 * (1 << 20) * 0.9);
  EXPECT_DOUBLE_EQ(self->disk_io_bytes_per_sec, self->disk_read_bytes_per_sec + self->disk_write_bytes_per_sec);
  monitor.Shutdown();
}

}  // namespace
}  // namespace vantorix::hardware
