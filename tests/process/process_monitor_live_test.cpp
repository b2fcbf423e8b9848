// The process monitor against the real /proc of this machine.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "Core/hardware-monitoring/process-monitoring/network_process_monitor.h"
#include "Core/hardware-monitoring/process-monitoring/process_monitor.h"
#include "Platform/paths.h"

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

const ProcessInfo* Find(const std::vector<ProcessInfo>& list, std::uint32_t pid) {
  for (const auto& p : list) {
    if (p.pid == pid) return &p;
  }
  return nullptr;
}

TEST(ProcessMonitorLive, OwnProcessAppearsWithItsResidentMemory) {
  platform::SetSystemRoot("/");
  // Touch 64 MiB so the figure is well above rounding.
  std::vector<char> ballast(64 << 20, 1);
  ProcessMonitor monitor;
  monitor.SetNetworkMonitorForTesting(nullptr);
  ASSERT_TRUE(monitor.Initialize());
  const auto memory = monitor.GetTopMemoryProcesses(100000);
  const ProcessInfo* self = Find(memory, static_cast<std::uint32_t>(::getpid()));
  ASSERT_NE(self, nullptr);
  const std::uint64_t expected = OwnVmRssMb();
  EXPECT_NEAR(static_cast<double>(self->memory_mb), static_cast<double>(expected), 2.0);
  EXPECT_EQ(self->name, "process_tests");
  EXPECT_NE(self->executable_path.find("process_tests"), std::string::npos);
  EXPECT_EQ(self->security_status, "SAFE");
  EXPECT_EQ(self->state, "SAFE");
  EXPECT_GT(ballast[12345], 0);
  monitor.Shutdown();
}

TEST(ProcessMonitorLive, BusyChildShowsItsCpuShare) {
  platform::SetSystemRoot("/");
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    volatile std::uint64_t x = 0;
    for (;;) x = x + 1;
  }
  ProcessMonitor monitor;
  monitor.SetNetworkMonitorForTesting(nullptr);
  ASSERT_TRUE(monitor.Initialize());
  // The CPU figures refresh at most every 5 s: wait for the next refresh.
  std::this_thread::sleep_for(std::chrono::milliseconds(5200));
  monitor.Update();
  const auto cpu = monitor.GetTopCpuProcesses(100000);
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
  const ProcessInfo* busy = Find(cpu, static_cast<std::uint32_t>(child));
  ASSERT_NE(busy, nullptr);
  // The child keeps one logical processor busy: its share of the whole machine.
  const double one_core = 100.0 / static_cast<double>(::sysconf(_SC_NPROCESSORS_ONLN));
  EXPECT_GT(busy->cpu_percent, one_core * 0.7);
  EXPECT_LT(busy->cpu_percent, one_core * 1.05);
}

}  // namespace
}  // namespace vantorix::hardware
