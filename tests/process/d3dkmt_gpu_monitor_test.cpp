// Per-process graphics figures from fixture DRM clients and a hand-moved clock.
#include "Core/hardware-monitoring/process-monitoring/d3dkmt_gpu_monitor.h"

#include <algorithm>
#include <chrono>
#include <filesystem>

#include <gtest/gtest.h>

#include "Core/hardware-monitoring/process-monitoring/network_process_monitor.h"
#include "Core/hardware-monitoring/process-monitoring/process_monitor.h"
#include "Core/hardware-monitoring/process-monitoring/process_naming.h"
#include "Core/shared-utils/clock.h"
#include "Platform/display_adapters.h"
#include "Platform/drm_clients.h"
#include "process/proc_fixture.h"

namespace vantorix::hardware {
namespace {

using Vantorix::ManualClock;
using namespace std::chrono_literals;
using testing::ProcFixture;

const ProcessGpuStats* Find(const std::vector<ProcessGpuStats>& list, std::uint32_t pid) {
  const auto it = std::find_if(list.begin(), list.end(), [&](const auto& s) { return s.pid == pid; });
  return it == list.end() ? nullptr : &*it;
}

std::string Fdinfo(std::uint64_t render_ns, std::uint64_t copy_ns, std::uint64_t system_kib = 8192) {
  return "drm-driver:\ti915\ndrm-client-id:\t3\ndrm-pdev:\t0000:00:02.0\ndrm-engine-render:\t" +
         std::to_string(render_ns) + " ns\ndrm-engine-copy:\t" + std::to_string(copy_ns) + " ns\ndrm-total-system:\t" +
         std::to_string(system_kib) + " KiB\n";
}

TEST(ParseDrmFdinfo, ReadsEnginesCapacitiesAndMemory) {
  const auto client = platform::ParseDrmFdinfo(
      "pos:\t0\ndrm-driver:\tamdgpu\ndrm-pdev:\t0000:03:00.0\ndrm-client-id:\t9\n"
      "drm-engine-gfx:\t1500 ns\ndrm-engine-capacity-dec:\t2\ndrm-engine-dec:\t20 ns\n"
      "drm-memory-vram:\t3 MiB\ndrm-memory-gtt:\t512 KiB\ndrm-engine-bogus:\t12\n");
  ASSERT_TRUE(client);
  EXPECT_EQ(client->driver, "amdgpu");
  EXPECT_EQ(client->pdev, "0000:03:00.0");
  EXPECT_EQ(client->client_id, 9u);
  ASSERT_EQ(client->engines.size(), 2u);  // the line without a time in ns names no engine
  EXPECT_EQ(client->engines[0].engine, "gfx");
  EXPECT_EQ(client->engines[0].busy_ns, 1500u);
  EXPECT_EQ(client->engines[1].engine, "dec");
  EXPECT_EQ(client->engines[1].capacity, 2u);
  EXPECT_EQ(client->engines[1].busy_ns, 20u);
  ASSERT_EQ(client->memory.size(), 2u);  // no drm-total-*: the older drm-memory-* lines
  EXPECT_EQ(client->memory[0].bytes, 3u << 20);
  EXPECT_EQ(client->memory[1].bytes, 512u << 10);
  EXPECT_FALSE(platform::ParseDrmFdinfo("pos:\t0\nflags:\t02\n"));  // not a DRM file
}

class GpuFixture : public ::testing::Test {
 protected:
  GpuFixture() : fixture_("gpu"), monitor_(clock_) {}
  ProcFixture fixture_;
  ManualClock clock_;
  D3DKMTGpuMonitor monitor_;
};

TEST_F(GpuFixture, FirstSampleListsClientsByMemory) {
  ASSERT_TRUE(monitor_.Initialize());
  ASSERT_EQ(monitor_.adapters().size(), 1u);
  EXPECT_EQ(monitor_.adapters()[0].pci_slot, "0000:00:02.0");
  EXPECT_EQ(monitor_.adapters()[0].driver, "i915");
  const auto stats = monitor_.GetProcessStats();
  ASSERT_EQ(stats.size(), 13u);  // twelve games and worker; the idle client holds nothing
  EXPECT_TRUE(std::is_sorted(stats.begin(), stats.end(), [](const auto& a, const auto& b) {
    return a.dedicated_bytes + a.shared_bytes > b.dedicated_bytes + b.shared_bytes;
  }));
  EXPECT_EQ(stats[0].pid, 1011u);
  EXPECT_EQ(stats[0].process_name, "game11");
  EXPECT_EQ(stats[0].dedicated_bytes, 12u * 1024 * 1024);
  EXPECT_EQ(stats[0].shared_bytes, 1024u * 1024);
  EXPECT_EQ(Find(stats, 1100), nullptr);
  const ProcessGpuStats* worker = Find(stats, 100);
  ASSERT_NE(worker, nullptr);
  // One client open twice counts once; the client of an unknown device not at all.
  EXPECT_EQ(worker->shared_bytes, 8192u * 1024);
  EXPECT_EQ(worker->dedicated_bytes, 0u);
  EXPECT_EQ(worker->engine_name, "3D");
  EXPECT_EQ(worker->running_time, 39'300'000'000u);
  EXPECT_DOUBLE_EQ(worker->utilization, 0.0);  // first sample
}

TEST_F(GpuFixture, UtilisationIsTheBusiestNodesOwnDelta) {
  ASSERT_TRUE(monitor_.Initialize());
  monitor_.GetProcessStats();
  // 0.25 s more of 3D in 1 s: 25 %.
  fixture_.Write("100/fdinfo/7", Fdinfo(3'930'250'000'000, 5'000'000'000));
  fixture_.Write("100/fdinfo/8", Fdinfo(3'930'250'000'000, 5'000'000'000));
  clock_.Advance(1000ms);
  auto stats = monitor_.GetProcessStats();
  EXPECT_NEAR(Find(stats, 100)->utilization, 25.0, 1e-9);
  EXPECT_EQ(Find(stats, 100)->engine_name, "3D");

  // Copy becomes busy while 3D, with far more total time, stands still: the
  // busy share is copy's own, not a delta between different engines.
  fixture_.Write("100/fdinfo/7", Fdinfo(3'930'250'000'000, 5'500'000'000));
  fixture_.Write("100/fdinfo/8", Fdinfo(3'930'250'000'000, 5'500'000'000));
  clock_.Advance(1000ms);
  stats = monitor_.GetProcessStats();
  EXPECT_NEAR(Find(stats, 100)->utilization, 50.0, 1e-9);
  EXPECT_EQ(Find(stats, 100)->engine_name, "Copy");
  EXPECT_EQ(Find(stats, 100)->running_time, 55'000'000u);

  // More than the interval allows reads as 100.
  fixture_.Write("100/fdinfo/7", Fdinfo(3'940'250'000'000, 5'500'000'000));
  fixture_.Write("100/fdinfo/8", Fdinfo(3'940'250'000'000, 5'500'000'000));
  clock_.Advance(1000ms);
  EXPECT_DOUBLE_EQ(Find(monitor_.GetProcessStats(), 100)->utilization, 100.0);

  // Gone from the samples for 6 s: the history is forgotten, and the next
  // share is 0 again however busy the process was meanwhile.
  std::filesystem::remove(fixture_.Proc("100/fd/7"));
  std::filesystem::remove(fixture_.Proc("100/fd/8"));
  clock_.Advance(6000ms);
  EXPECT_EQ(Find(monitor_.GetProcessStats(), 100), nullptr);
  std::filesystem::create_symlink("/dev/dri/card0", fixture_.Proc("100/fd/7"));
  fixture_.Write("100/fdinfo/7", Fdinfo(3'941'250'000'000, 5'500'000'000));
  clock_.Advance(1000ms);
  EXPECT_DOUBLE_EQ(Find(monitor_.GetProcessStats(), 100)->utilization, 0.0);
}

TEST_F(GpuFixture, ImplausibleRunningTimeIsIgnored) {
  fixture_.Write("100/fdinfo/7", Fdinfo(315'360'000'000'000'000ull, 0, 0));
  fixture_.Write("100/fdinfo/8", Fdinfo(315'360'000'000'000'000ull, 0, 0));
  ASSERT_TRUE(monitor_.Initialize());
  EXPECT_EQ(Find(monitor_.GetProcessStats(), 100), nullptr);  // no memory, no believable time
}

TEST_F(GpuFixture, ProcessMonitorGpuViewKeepsTheTenLargest) {
  auto process_monitor = std::make_unique<ProcessMonitor>(clock_);
  process_monitor->SetNetworkMonitorForTesting(nullptr);
  ASSERT_TRUE(process_monitor->Initialize());
  const auto view = process_monitor->GetTopGpuProcesses(100);
  ASSERT_EQ(view.size(), 10u);
  for (std::size_t i = 0; i < view.size(); ++i) {
    EXPECT_EQ(view[i].pid, 1011u - i);
    EXPECT_DOUBLE_EQ(view[i].gpu_memory_mb, static_cast<double>(12 - i));
    EXPECT_DOUBLE_EQ(view[i].gpu_memory_committed_mb, static_cast<double>(13 - i));
  }
  // worker has only shared memory and no share yet: not in the view, but its
  // engine text is on its record.
  const auto cpu = process_monitor->GetTopCpuProcesses(1000);
  const auto worker = std::find_if(cpu.begin(), cpu.end(), [](const auto& p) { return p.pid == 100; });
  ASSERT_NE(worker, cpu.end());
  EXPECT_EQ(worker->gpu_engine, "3D / 1h 5m 30s");
  EXPECT_DOUBLE_EQ(worker->gpu_memory_mb, 0.0);

  // After it stops using graphics its figures and engine text clear at the next refresh.
  std::filesystem::remove(fixture_.Proc("100/fd/7"));
  std::filesystem::remove(fixture_.Proc("100/fd/8"));
  clock_.Advance(5000ms);
  process_monitor->Update();
  const auto after = process_monitor->GetTopCpuProcesses(1000);
  const auto again = std::find_if(after.begin(), after.end(), [](const auto& p) { return p.pid == 100; });
  EXPECT_EQ(again->gpu_engine, "");
  EXPECT_DOUBLE_EQ(again->gpu_percent, 0.0);
}

TEST(GpuEngineText, RunningTimeForms) {
  struct Case {
    std::uint64_t seconds;
    const char* text;
  } cases[] = {{3930, "3D / 1h 5m 30s"}, {7200, "3D / 2h"}, {42, "3D / 42s"},    {0, "3D"},
               {31'536'001, "3D"},       {60, "3D / 1m"},   {3601, "3D / 1h 1s"}};
  for (const auto& c : cases) EXPECT_EQ(GpuEngineText("3D", c.seconds * 10'000'000), c.text) << c.seconds;
  EXPECT_EQ(GpuEngineText("", 420'000'000), "");
}

TEST(GpuLive, MachineWithoutGraphicsReportsNotAvailable) {
  platform::SetSystemRoot("/");
  if (!platform::ReadDisplayAdapters().empty()) GTEST_SKIP() << "this machine has a graphics adapter";
  D3DKMTGpuMonitor monitor;
  EXPECT_FALSE(monitor.Initialize());
  EXPECT_TRUE(monitor.GetProcessStats().empty());
  ProcessMonitor process_monitor;
  process_monitor.SetNetworkMonitorForTesting(nullptr);
  ASSERT_TRUE(process_monitor.Initialize());
  EXPECT_TRUE(process_monitor.GetTopGpuProcesses(100).empty());
  EXPECT_FALSE(process_monitor.GetTopCpuProcesses(100).empty());
}

}  // namespace
}  // namespace vantorix::hardware
