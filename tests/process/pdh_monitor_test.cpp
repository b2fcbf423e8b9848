/*
 * Runs PDHMonitor against temporary copies of a procfs tree, checking memory and system figures,
 * rates, disk names, a failed start and the process list. Each test builds its ProcFixture before
 * the monitor, so the system root already points at the copy when files are read. The rate checks
 * rewrite files under that root and collect again, since a rate needs two readings.
 */
#include "Core/hardware-monitoring/process-monitoring/pdh_monitor.h"

#include <gtest/gtest.h>

#include "process/proc_fixture.h"

namespace vantorix::hardware {
namespace {

using testing::ProcFixture;

TEST(PDHMonitor, MemoryAndSystemFiguresFromTheFixture) {
  ProcFixture fixture("basic");
  auto pdh = PDHMonitor::Create();
  // Before Initialize there is no query.
  EXPECT_FALSE(pdh->Collect());
  ASSERT_TRUE(pdh->Initialize());
  const PdhMemoryMetrics m = pdh->GetMemoryMetrics();
  EXPECT_DOUBLE_EQ(m.available_mb, 12288.0);
  EXPECT_DOUBLE_EQ(m.committed_mb, 4096.0);
  EXPECT_DOUBLE_EQ(m.commit_limit_mb, 16384.0);
  EXPECT_DOUBLE_EQ(m.standby_cache_mb, 512.0);
  EXPECT_DOUBLE_EQ(m.modified_pages_mb, 3.0);
  EXPECT_DOUBLE_EQ(m.pool_paged_mb, 200.0);
  EXPECT_DOUBLE_EQ(m.pool_nonpaged_mb, 100.0);
  EXPECT_DOUBLE_EQ(m.page_faults_per_sec, 0.0);  // the fixture's counters did not move
  const PdhSystemMetrics s = pdh->GetSystemMetrics();
  EXPECT_EQ(s.handle_count, 2048u);
  EXPECT_EQ(s.thread_count, 321u);
  EXPECT_DOUBLE_EQ(s.system_calls_per_sec, 0.0);  // no source on this platform

  // Rates come from the last two collections.
  fixture.Write("vmstat", "pgfault 60000\npgmajfault 600\npswpout 10\n");
  fixture.Write("stat", "cpu  10000 0 5100 80000 100 150 125 0 0 0\ncpu0 1 0 0 0 0 0 0 0 0 0\nctxt 987654\n");
  ASSERT_TRUE(pdh->Collect());
  const PdhMemoryMetrics r = pdh->GetMemoryMetrics();
  EXPECT_GT(r.page_faults_per_sec, 0.0);
  // Dividing one rate by another cancels the real time between the collections, which the test
  // does not control. Major faults are 1 in 100 of the new faults, and cache faults are the other
  // 99.
  EXPECT_NEAR(r.page_reads_per_sec / r.page_faults_per_sec, 0.01, 1e-9);
  EXPECT_NEAR(r.cache_faults_per_sec / r.page_faults_per_sec, 0.99, 1e-9);
  const PdhSystemMetrics t = pdh->GetSystemMetrics();
  // 300 ticks passed: 100 irq, 100 softirq, 100 system.
  EXPECT_NEAR(t.interrupt_time_percent, 100.0 / 3.0, 1e-9);
  EXPECT_NEAR(t.dpc_time_percent, 100.0 / 3.0, 1e-9);
  // Privileged time includes both interrupt kinds: (100 + 100 + 100) / 300 is 100 %, as user and
  // idle ticks stood still.
  EXPECT_NEAR(t.privileged_time_percent, 100.0, 1e-9);

  // Getters never collect: the figures stay those of the last collection.
  fixture.Write("meminfo", "MemTotal: 1024 kB\nMemAvailable: 0 kB\n");
  EXPECT_DOUBLE_EQ(pdh->GetMemoryMetrics().available_mb, 12288.0);

  pdh->Close();
  EXPECT_FALSE(pdh->Collect());
  pdh->Close();
}

TEST(PDHMonitor, DiskCountersAreKeyedByFixedBlockDevice) {
  ProcFixture fixture("basic");
  auto pdh = PDHMonitor::Create();
  ASSERT_TRUE(pdh->Initialize());
  // Compares the whole vector, so an extra device or another order fails too.
  EXPECT_EQ(pdh->GetDiskInstances(), (std::vector<std::string>{"nvme0n1", "sda"}));
}

TEST(PDHMonitor, InitializeFailsWithoutProcStat) {
  ProcFixture fixture("basic");
  std::filesystem::remove(fixture.Proc("stat"));
  auto pdh = PDHMonitor::Create();
  EXPECT_FALSE(pdh->Initialize());
}

TEST(PDHMonitor, ProcessListSortsByMemoryAndCuts) {
  ProcFixture fixture("basic");
  auto pdh = PDHMonitor::Create();
  const auto all = pdh->GetTopProcesses(50, "memory");  // needs no query
  ASSERT_EQ(all.size(), 7u);
  EXPECT_EQ(all[0].pid, 200u);
  EXPECT_DOUBLE_EQ(all[0].working_set_mb, 1024.0);
  EXPECT_EQ(all[0].executable_path, "/usr/bin/bigmem");
  // At 100 ticks per second, tick 6000 is 60 s after boot, which leaves 940 whole seconds.
  EXPECT_EQ(all[0].uptime_seconds, 1000u - 60u);  // booted 1000.5 s ago, started at tick 6000
  EXPECT_EQ(all[1].pid, 100u);
  for (const auto& p : pdh->GetTopProcesses(50, "cpu")) EXPECT_DOUBLE_EQ(p.cpu_percent, 0.0);
  EXPECT_EQ(pdh->GetTopProcesses(2, "memory").size(), 2u);
  // A negative count must give an empty list, not wrap to a huge size.
  EXPECT_TRUE(pdh->GetTopProcesses(-1, "memory").empty());
}

}  // namespace
}  // namespace vantorix::hardware
