// The process monitor against fixture procfs trees and a hand-moved clock.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "Core/hardware-monitoring/process-monitoring/d3dkmt_gpu_monitor.h"
#include "Core/hardware-monitoring/process-monitoring/network_process_monitor.h"
#include "Core/hardware-monitoring/process-monitoring/process_monitor.h"
#include "Core/hardware-monitoring/process-monitoring/process_verdict_source.h"
#include "Core/shared-utils/clock.h"
#include "Core/shared-utils/logger.h"
#include "process/proc_fixture.h"
#include "process/process_list.h"
#include "process/stat_relay.h"
#include "support/descriptor_limit.h"
#include "support/fixture_tree.h"

namespace vantorix::hardware {
namespace {

using Vantorix::ManualClock;
using namespace std::chrono_literals;
using testing::ProcFixture;

// The pointer lives as long as the list: keep the view in a variable when the
// pointer outlives the statement.
class ProcessMonitorFixture : public ::testing::Test {
 protected:
  ProcessMonitorFixture() : fixture_("basic") {}

  std::unique_ptr<ProcessMonitor> Start() {
    auto monitor = std::make_unique<ProcessMonitor>(clock_);
    monitor->SetGpuMonitorForTesting(nullptr);
    monitor->SetNetworkMonitorForTesting(nullptr);
    EXPECT_TRUE(monitor->Initialize());
    return monitor;
  }

  ProcFixture fixture_;
  ManualClock clock_;
};

TEST_F(ProcessMonitorFixture, GettersAreEmptyBeforeTheFirstRebuild) {
  ProcessMonitor monitor;
  EXPECT_TRUE(monitor.GetTopCpuProcesses(10).empty());
  EXPECT_TRUE(monitor.GetTopMemoryProcesses(10).empty());
  monitor.Update();  // not initialised: nothing happens
  EXPECT_TRUE(monitor.GetTopCpuProcesses(10).empty());
}

TEST_F(ProcessMonitorFixture, ViewsHoldThePseudoProcessesAndAreSorted) {
  auto monitor = Start();
  const auto cpu = monitor->GetTopCpuProcesses(1000);
  // Seven fixture processes plus the idle and interrupts pseudo processes.
  ASSERT_EQ(cpu.size(), 9u);
  const ProcessInfo* idle = Find(cpu, 0);
  ASSERT_NE(idle, nullptr);
  EXPECT_EQ(idle->name, "System Idle Process");
  EXPECT_EQ(idle->executable_path, "");
  EXPECT_DOUBLE_EQ(idle->cpu_percent, 100.0);  // nothing has run yet: first samples
  const ProcessInfo* interrupts = Find(cpu, kInterruptsProcessPid);
  ASSERT_NE(interrupts, nullptr);
  EXPECT_EQ(interrupts->name, "System interrupts");
  EXPECT_EQ(cpu.front().pid, 0u);

  const auto memory = monitor->GetTopMemoryProcesses(1000);
  EXPECT_EQ(memory.size(), 8u);
  EXPECT_EQ(Find(memory, 0), nullptr);
  EXPECT_EQ(memory[0].pid, 200u);
  EXPECT_EQ(memory[0].memory_mb, 1024u);
  EXPECT_EQ(memory[0].private_memory_mb, (1000000u + 8192u) >> 10);
  EXPECT_EQ(memory[0].private_working_set_mb, 1000000u >> 10);
  EXPECT_DOUBLE_EQ(memory[0].memory_percent, 1024.0 / 16384.0 * 100.0);
  EXPECT_EQ(memory[1].pid, 100u);
  EXPECT_EQ(memory[1].memory_mb, 200u);
  EXPECT_TRUE(std::is_sorted(memory.begin(), memory.end(),
                             [](const auto& a, const auto& b) { return a.memory_mb > b.memory_mb; }));

  // Disk rates need two reads of the I/O counters (the fixture has none);
  // no graphics or network monitor.
  EXPECT_TRUE(monitor->GetTopDiskProcesses(1000).empty());
  EXPECT_TRUE(monitor->GetTopGpuProcesses(1000).empty());
  EXPECT_TRUE(monitor->GetTopNetworkProcesses(1000).empty());

  EXPECT_TRUE(monitor->GetTopCpuProcesses(0).empty());
  EXPECT_EQ(monitor->GetTopMemoryProcesses(3).size(), 3u);
  EXPECT_EQ(monitor->GetTopMemoryProcesses(3)[0].pid, 200u);
}

TEST_F(ProcessMonitorFixture, RecordsCarryNamesPathsParentsAndDefaults) {
  fixture_.WriteStat(610, "bad\xff\xfename", 1, 0, 0, 9100);  // not UTF-8
  auto monitor = Start();
  const auto cpu = monitor->GetTopCpuProcesses(1000);
  struct Case {
    std::uint32_t pid;
    const char* name;
    const char* path;
    const char* parent;
  } cases[] = {
      {1, "systemd", "/usr/lib/systemd/systemd", ""},
      {100, "worker", "/usr/bin/worker", "systemd"},
      {300, "kthreadd", "", ""},                      // kernel thread: no exe
      {400, "orphan", "/usr/bin/orphan", "Unknown"},  // parent not listed
      {500, "a-very-long-program-name", "/opt/app/a-very-long-program-name", "systemd"},
      {600, "na\xc3\xafve", "/usr/bin/na\xc3\xafve", "systemd"},  // UTF-8 kept
      {610, "bad\xef\xbf\xbd\xef\xbf\xbdname", "", "systemd"},    // invalid bytes replaced
  };
  for (const auto& c : cases) {
    const ProcessInfo* p = Find(cpu, c.pid);
    ASSERT_NE(p, nullptr) << c.pid;
    EXPECT_EQ(p->name, c.name) << c.pid;
    EXPECT_EQ(p->executable_path, c.path) << c.pid;
    EXPECT_EQ(p->parent_name, c.parent) << c.pid;
    EXPECT_EQ(p->security_status, "SAFE");
    EXPECT_EQ(p->state, "SAFE");
    EXPECT_EQ(p->gpu_data_source, "PDH");
    EXPECT_EQ(p->uptime_seconds, 0u);
  }
}

TEST_F(ProcessMonitorFixture, CpuSharesFollowTheThrottledSchedule) {
  auto monitor = Start();
  // worker runs 2 s of CPU during the next 5 s on a 4-processor machine: 10 %.
  fixture_.WriteStat(100, "worker", 1, 1000 + 150, 500 + 50, 5000);
  clock_.Advance(2000ms);
  monitor->Update();  // 2 s later: views rebuilt, no figure refreshed
  EXPECT_DOUBLE_EQ(Find(monitor->GetTopCpuProcesses(1000), 100)->cpu_percent, 0.0);

  clock_.Advance(3000ms);  // 5 s since the first refresh
  monitor->Update();
  auto cpu = monitor->GetTopCpuProcesses(1000);
  EXPECT_NEAR(Find(cpu, 100)->cpu_percent, 10.0, 1e-9);
  EXPECT_NEAR(Find(cpu, 0)->cpu_percent, 90.0, 1e-9);  // idle holds the rest
  EXPECT_EQ(cpu.front().pid, 0u);
  EXPECT_EQ(cpu[1].pid, 100u);

  // A tiny use shows as a small share, not 0: 1 tick over 5 s on 4 processors.
  fixture_.WriteStat(100, "worker", 1, 1151, 550, 5000);
  clock_.Advance(5000ms);
  monitor->Update();
  EXPECT_NEAR(Find(monitor->GetTopCpuProcesses(1000), 100)->cpu_percent, 0.05, 1e-9);

  // Counters that went backwards start a new baseline instead of wrapping.
  fixture_.WriteStat(100, "worker", 1, 10, 10, 5000);
  clock_.Advance(5000ms);
  monitor->Update();
  EXPECT_DOUBLE_EQ(Find(monitor->GetTopCpuProcesses(1000), 100)->cpu_percent, 0.0);
  fixture_.WriteStat(100, "worker", 1, 10 + 100, 10 + 100, 5000);
  clock_.Advance(5000ms);
  monitor->Update();
  EXPECT_NEAR(Find(monitor->GetTopCpuProcesses(1000), 100)->cpu_percent, 10.0, 1e-9);

  // More than the machine's time (short interval, rounding) shows 100.
  fixture_.WriteStat(100, "worker", 1, 110 + 5000, 110, 5000);
  clock_.Advance(5000ms);
  monitor->Update();
  cpu = monitor->GetTopCpuProcesses(1000);
  EXPECT_DOUBLE_EQ(Find(cpu, 100)->cpu_percent, 100.0);
  EXPECT_DOUBLE_EQ(Find(cpu, 0)->cpu_percent, 0.0);
}

TEST_F(ProcessMonitorFixture, IdleShareIsTheKernelsIdleTime) {
  // The fixture's /proc/stat, its first line moved on: of 2000 ticks over the
  // next 5 s the machine idled 100 and waited on storage 100, so it was 90 %
  // busy, while the only listed process that ran shows 10 % (the rest was
  // carried by processes born and gone between two readings).
  const auto stat_line = [](std::uint64_t user, std::uint64_t idle, std::uint64_t iowait) {
    return "cpu  " + std::to_string(user) + " 0 5000 " + std::to_string(idle) + " " + std::to_string(iowait) +
           " 50 25 0 0 0\n"
           "cpu0 2500 0 1250 20000 25 12 6 0 0 0\ncpu1 2500 0 1250 20000 25 12 6 0 0 0\n"
           "cpu2 2500 0 1250 20000 25 12 6 0 0 0\ncpu3 2500 0 1250 20000 25 12 6 0 0 0\n"
           "intr 0\nctxt 0\nbtime 0\nprocesses 100\nprocs_running 1\nprocs_blocked 0\n";
  };
  fixture_.Write("stat", stat_line(10000, 80000, 100));
  auto monitor = Start();
  fixture_.WriteStat(100, "worker", 1, 1000 + 150, 500 + 50, 5000);
  fixture_.Write("stat", stat_line(10000 + 1800, 80000 + 100, 100 + 100));
  clock_.Advance(5000ms);
  monitor->Update();
  auto cpu = monitor->GetTopCpuProcesses(1000);
  EXPECT_NEAR(Find(cpu, 100)->cpu_percent, 10.0, 1e-9);
  EXPECT_NEAR(Find(cpu, 0)->cpu_percent, 10.0, 1e-9);

  // Counters that did not move (or went backwards) give no kernel figure:
  // the idle process then holds what the listed processes leave.
  fixture_.WriteStat(100, "worker", 1, 1150 + 100, 550 + 100, 5000);
  clock_.Advance(5000ms);
  monitor->Update();
  cpu = monitor->GetTopCpuProcesses(1000);
  EXPECT_NEAR(Find(cpu, 0)->cpu_percent, 90.0, 1e-9);
}

TEST_F(ProcessMonitorFixture, ChildrenShareIsReapedTimeTheListNeverSaw) {
  auto monitor = Start();
  // A listed child of worker (100) appears; a second process (200) reaps
  // only children the list never saw.
  fixture_.WriteStat(700, "child", 100, 0, 0, 20000);
  clock_.Advance(5000ms);
  monitor->Update();
  // The child ran 1 s while listed.
  fixture_.WriteStat(700, "child", 100, 80, 20, 20000);
  clock_.Advance(5000ms);
  monitor->Update();
  EXPECT_NEAR(Find(monitor->GetTopCpuProcesses(1000), 700)->cpu_percent, 5.0, 1e-9);

  // Over the next 5 s the child ends (1.5 s in all, 1 s of it already shown
  // while listed) and worker reaps it with 2 s of children never listed:
  // its children time rises by 3.5 s, of which 2.5 s were unseen. 200 reaps
  // 3 s of unlisted children.
  fixture_.Remove(700);
  fixture_.WriteStat(100, "worker", 1, 1000, 500, 5000, 250, 100);
  fixture_.WriteStat(200, "bigmem", 1, 100, 100, 6000, 200, 100);
  clock_.Advance(5000ms);
  monitor->Update();
  auto cpu = monitor->GetTopCpuProcesses(1000);
  EXPECT_EQ(Find(cpu, 700), nullptr);
  EXPECT_NEAR(Find(cpu, 100)->children_cpu_percent, 2.5 / 5.0 / 4 * 100, 1e-9);
  EXPECT_DOUBLE_EQ(Find(cpu, 100)->cpu_percent, 0.0);  // its own share is its own
  EXPECT_NEAR(Find(cpu, 200)->children_cpu_percent, 3.0 / 5.0 / 4 * 100, 1e-9);

  // A quiet window shows no children share; the ended child is not taken off twice.
  clock_.Advance(5000ms);
  monitor->Update();
  cpu = monitor->GetTopCpuProcesses(1000);
  EXPECT_DOUBLE_EQ(Find(cpu, 100)->children_cpu_percent, 0.0);
  fixture_.WriteStat(100, "worker", 1, 1000, 500, 5000, 250 + 100, 100);
  clock_.Advance(5000ms);
  monitor->Update();
  EXPECT_NEAR(Find(monitor->GetTopCpuProcesses(1000), 100)->children_cpu_percent, 5.0, 1e-9);

  // Reaped time beyond the machine's capacity (a long-lived child reaped in
  // one window) shows at most the whole machine.
  fixture_.WriteStat(100, "worker", 1, 1000, 500, 5000, 350 + 100000, 100);
  clock_.Advance(5000ms);
  monitor->Update();
  EXPECT_DOUBLE_EQ(Find(monitor->GetTopCpuProcesses(1000), 100)->children_cpu_percent, 100.0);
}

TEST_F(ProcessMonitorFixture, AChainThatEndsInOneWindowHandsItsCountedTimeToTheLivingAncestor) {
  // shell (100) runs cmake (300), which runs ninja (400); all listed.
  fixture_.WriteStat(300, "cmake", 100, 0, 0, 20000);
  fixture_.WriteStat(400, "ninja", 300, 0, 0, 20100);
  auto monitor = Start();
  clock_.Advance(5000ms);
  monitor->Update();
  // ninja ran 2 s and reaped 3 s of compilers the list never saw.
  fixture_.WriteStat(400, "ninja", 300, 150, 50, 20100, 300, 0);
  clock_.Advance(5000ms);
  monitor->Update();
  ASSERT_NE(Find(monitor->GetTopCpuProcesses(1000), 400), nullptr);

  // ninja runs 1 s more and ends, cmake reaps it and ends: the shell's
  // children time rises by the whole 6 s, of which only the last 1 s was
  // not shown already.
  fixture_.Remove(400);
  fixture_.Remove(300);
  fixture_.WriteStat(100, "worker", 1, 1000, 500, 5000, 600, 0);
  clock_.Advance(5000ms);
  monitor->Update();
  EXPECT_NEAR(Find(monitor->GetTopCpuProcesses(1000), 100)->children_cpu_percent, 1.0 / 5.0 / 4 * 100, 1e-9);
}

// Children that a parent reaps in the middle of one refresh, between the
// reads of its stat line and theirs. Each had all its time shown while it was
// listed; the only time no listing showed is 1 s of other children that the
// parent reaps with the first of them. Across that refresh and the next the
// children shares add up to that second, once, whichever line is read first.
struct Reap {
  std::uint32_t child;  // into its parent, as the first of `when_read` is read
  std::vector<std::uint32_t> when_read;
};
struct ReapDuringRefresh {
  const char* name;
  std::vector<Reap> reaps;  // in order
};
void PrintTo(const ReapDuringRefresh& order, std::ostream* out) { *out << order.name; }

class ChildrenReapedDuringARefresh : public ProcessMonitorFixture,
                                     public ::testing::WithParamInterface<ReapDuringRefresh> {};

TEST_P(ChildrenReapedDuringARefresh, AreCountedOnce) {
  constexpr std::uint64_t kUnlistedTicks = 100;
  fixture_.WriteStat(700, "cc1", 100, 0, 0, 20000);
  fixture_.WriteStat(701, "cc2", 100, 0, 0, 20001);
  auto monitor = Start();
  // They run 1 s and 0.5 s, shown as their own shares.
  fixture_.WriteStat(700, "cc1", 100, 80, 20, 20000);
  fixture_.WriteStat(701, "cc2", 100, 40, 10, 20001);
  clock_.Advance(5000ms);
  monitor->Update();
  ASSERT_NEAR(Find(monitor->GetTopCpuProcesses(1000), 700)->cpu_percent, 5.0, 1e-9);

  double children_shares = 0.0;
  const auto add_children_shares = [&] {
    for (const ProcessInfo& process : monitor->GetTopCpuProcesses(1000)) {
      children_shares += process.children_cpu_percent;
    }
  };
  const std::vector<Reap>& reaps = GetParam().reaps;
  {
    std::vector<bool> done(reaps.size());
    testing::StatRelay relay(
        fixture_,
        {{1, {"systemd", 0, 300, 200, 5}},
         {100, {"worker", 1, 1000, 500, 5000}},
         {700, {"cc1", 100, 80, 20, 20000}},
         {701, {"cc2", 100, 40, 10, 20001}}},
        [&](std::uint32_t pid, testing::StatRelay::Rows& rows) {
          for (std::size_t i = 0; i < reaps.size(); ++i) {
            if (done[i] || std::count(reaps[i].when_read.begin(), reaps[i].when_read.end(), pid) == 0) {
              continue;
            }
            done[i] = true;
            const testing::StatRow& child = rows.at(reaps[i].child);
            rows.at(child.ppid).cutime += child.utime + child.stime + child.cutime + (i == 0 ? kUnlistedTicks : 0);
            fixture_.Remove(reaps[i].child);
          }
        });
    clock_.Advance(5000ms);
    monitor->Update();
    add_children_shares();
  }
  for (const Reap& reap : reaps) ASSERT_FALSE(std::filesystem::exists(fixture_.Proc(std::to_string(reap.child))));
  clock_.Advance(5000ms);
  monitor->Update();
  add_children_shares();
  EXPECT_NEAR(children_shares, 1.0 / 5.0 / 4 * 100, 1e-9);
}

INSTANTIATE_TEST_SUITE_P(
    Orders, ChildrenReapedDuringARefresh,
    ::testing::Values(ReapDuringRefresh{"AChildEndsBetweenItsParentsReadAndItsOwn", {{700, {100, 700}}}},
                      // Read alive, and reaped straight after.
                      ReapDuringRefresh{"ASecondChildEndsJustAfterItsOwnRead", {{700, {100, 700}}, {701, {701}}}},
                      // As a shell that ran one command exits as soon as it has reaped it.
                      ReapDuringRefresh{"TheParentEndsJustAfterItsChild", {{700, {100, 700}}, {100, {100, 700}}}}),
    [](const ::testing::TestParamInfo<ReapDuringRefresh>& param) { return std::string(param.param.name); });

TEST_F(ProcessMonitorFixture, AProcessFirstReadByTheListWaitsForAWholeWindow) {
  auto monitor = Start();
  // Samples at 5.04, 10.04 ... 25.04 s; a process started at 25.05 s is read
  // by the list at 30.04 s, in the same update as the CPU sample.
  clock_.Advance(40ms);
  for (int i = 0; i < 5; ++i) {
    clock_.Advance(5000ms);
    monitor->Update();
  }
  fixture_.WriteStat(700, "spinner", 1, 1000, 0, 20000);
  clock_.Advance(4960ms);
  monitor->Update();  // 30 s: neither is due
  EXPECT_EQ(Find(monitor->GetTopCpuProcesses(1000), 700), nullptr);
  fixture_.WriteStat(700, "spinner", 1, 1005, 0, 20000);
  clock_.Advance(40ms);
  monitor->Update();
  EXPECT_DOUBLE_EQ(Find(monitor->GetTopCpuProcesses(1000), 700)->cpu_percent, 0.0);
  // The next sample measures the whole 5 s since the list read it.
  fixture_.WriteStat(700, "spinner", 1, 1005 + 499, 0, 20000);
  clock_.Advance(5000ms);
  monitor->Update();
  EXPECT_NEAR(Find(monitor->GetTopCpuProcesses(1000), 700)->cpu_percent, 4.99 / 5.0 / 4 * 100, 1e-9);
}

TEST_F(ProcessMonitorFixture, ListRefreshRunsEveryFiveSeconds) {
  // As often as the figures: a compile's processes live seconds.
  auto monitor = Start();
  fixture_.WriteStat(700, "newcomer", 1, 0, 0, 20000);
  fixture_.WriteStatm(700, 4096);
  clock_.Advance(4999ms);
  monitor->Update();
  EXPECT_EQ(Find(monitor->GetTopCpuProcesses(1000), 700), nullptr);
  clock_.Advance(1ms);
  monitor->Update();
  const auto memory = monitor->GetTopMemoryProcesses(1000);
  const ProcessInfo* p = Find(memory, 700);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(p->name, "newcomer");
  EXPECT_EQ(p->memory_mb, 4u);  // read in the same update
}

// The I/O counters as the kernel writes them for one process.
std::string IoText(std::uint64_t read_bytes, std::uint64_t write_bytes) {
  return "rchar: " + std::to_string(read_bytes + 4096) + "\nwchar: " + std::to_string(write_bytes + 4096) +
         "\nsyscr: 10\nsyscw: 10\nread_bytes: " + std::to_string(read_bytes) +
         "\nwrite_bytes: " + std::to_string(write_bytes) + "\ncancelled_write_bytes: 0\n";
}

TEST_F(ProcessMonitorFixture, DiskRatesAreTheStorageBytesOverTheWindow) {
  constexpr std::uint64_t kMiB = 1 << 20;
  fixture_.Write("100/io", IoText(1000 * kMiB, 2000 * kMiB));
  fixture_.Write("200/io", IoText(0, 10 * kMiB));
  fixture_.Write("400/io", IoText(500 * kMiB, 500 * kMiB));
  auto monitor = Start();  // the first reads: baselines, no rate yet
  EXPECT_TRUE(monitor->GetTopDiskProcesses(1000).empty());

  // Over the next 5 s: worker reads 50 MiB and writes 100, 200 writes 5; the
  // counters of 400 go backwards (another process took the pid) and 500 has
  // no readable counters at all (another user's process).
  fixture_.Write("100/io", IoText(1050 * kMiB, 2100 * kMiB));
  fixture_.Write("200/io", IoText(0, 15 * kMiB));
  fixture_.Write("400/io", IoText(1 * kMiB, 1 * kMiB));
  clock_.Advance(2000ms);
  monitor->Update();  // inside the window: no new figures
  EXPECT_TRUE(monitor->GetTopDiskProcesses(1000).empty());
  clock_.Advance(3000ms);
  monitor->Update();
  const auto disk = monitor->GetTopDiskProcesses(1000);
  ASSERT_EQ(disk.size(), 2u);
  EXPECT_EQ(disk[0].pid, 100u);
  EXPECT_DOUBLE_EQ(disk[0].disk_read_bytes_per_sec, 10.0 * kMiB);
  EXPECT_DOUBLE_EQ(disk[0].disk_write_bytes_per_sec, 20.0 * kMiB);
  EXPECT_DOUBLE_EQ(disk[0].disk_io_bytes_per_sec, 30.0 * kMiB);
  EXPECT_EQ(disk[1].pid, 200u);
  EXPECT_DOUBLE_EQ(disk[1].disk_io_bytes_per_sec, 1.0 * kMiB);
  const auto cpu = monitor->GetTopCpuProcesses(1000);
  EXPECT_DOUBLE_EQ(Find(cpu, 400)->disk_io_bytes_per_sec, 0.0);
  EXPECT_DOUBLE_EQ(Find(cpu, 500)->disk_io_bytes_per_sec, 0.0);

  // An idle window shows 0 and leaves the view; 400 counts from its new
  // baseline.
  fixture_.Write("400/io", IoText(6 * kMiB, 1 * kMiB));
  clock_.Advance(5000ms);
  monitor->Update();
  const auto later = monitor->GetTopDiskProcesses(1000);
  ASSERT_EQ(later.size(), 1u);
  EXPECT_EQ(later[0].pid, 400u);
  EXPECT_DOUBLE_EQ(later[0].disk_read_bytes_per_sec, 1.0 * kMiB);
}

TEST_F(ProcessMonitorFixture, ReusedPidIsANewProcess) {
  auto monitor = Start();
  // pid 400 exits and a new process gets the pid, with more CPU time already
  // used than the old one had: it must not inherit the old name or baseline.
  fixture_.Remove(400);
  fixture_.WriteStat(400, "intruder", 1, 50000, 50000, 99000);
  fixture_.WriteStatm(400, 2048);
  clock_.Advance(30000ms);
  monitor->Update();
  auto cpu = monitor->GetTopCpuProcesses(1000);
  const ProcessInfo* p = Find(cpu, 400);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(p->name, "intruder");
  EXPECT_EQ(p->executable_path, "");
  EXPECT_EQ(p->parent_name, "systemd");
  EXPECT_DOUBLE_EQ(p->cpu_percent, 0.0);  // first sample of the new process
  EXPECT_EQ(p->memory_mb, 2u);

  // Same pid rewritten in place with another start time (no directory change).
  fixture_.WriteStat(400, "third", 1, 0, 0, 123456);
  clock_.Advance(30000ms);
  monitor->Update();
  cpu = monitor->GetTopCpuProcesses(1000);
  EXPECT_EQ(Find(cpu, 400)->name, "third");
  EXPECT_DOUBLE_EQ(Find(cpu, 400)->cpu_percent, 0.0);
}

TEST_F(ProcessMonitorFixture, ExitedProcessesLeaveAtTheNextRefresh) {
  // A process listed but gone before its files could be read is not listed.
  fixture_.Write("800/status", "Name:\tghost\n");
  auto monitor = Start();
  EXPECT_EQ(Find(monitor->GetTopCpuProcesses(1000), 800), nullptr);

  // A process that exits stays with its last figures until the next list refresh.
  fixture_.Remove(100);
  clock_.Advance(4000ms);
  monitor->Update();
  const auto memory = monitor->GetTopMemoryProcesses(1000);
  const ProcessInfo* gone = Find(memory, 100);
  ASSERT_NE(gone, nullptr);
  EXPECT_EQ(gone->memory_mb, 200u);
  clock_.Advance(1000ms);
  monitor->Update();
  EXPECT_EQ(Find(monitor->GetTopCpuProcesses(1000), 100), nullptr);
  // Its child's parent name follows.
  fixture_.WriteStat(900, "child", 100, 0, 0, 50000);
  clock_.Advance(30000ms);
  monitor->Update();
  EXPECT_EQ(Find(monitor->GetTopCpuProcesses(1000), 900)->parent_name, "Unknown");
}

TEST_F(ProcessMonitorFixture, ShutdownKeepsTheViewsAndStopsUpdates) {
  auto monitor = Start();
  EXPECT_TRUE(monitor->Initialize());  // already initialised: no change
  monitor->Shutdown();
  monitor->Shutdown();
  EXPECT_EQ(monitor->GetTopCpuProcesses(1000).size(), 9u);
  fixture_.WriteStat(700, "late", 1, 0, 0, 20000);
  clock_.Advance(60000ms);
  monitor->Update();
  EXPECT_EQ(Find(monitor->GetTopCpuProcesses(1000), 700), nullptr);
}

class RecordingVerdicts : public ProcessVerdictSource {
 public:
  explicit RecordingVerdicts(int* stops) : stops_(stops) {}
  void Analyze(ProcessInfo& record) override {
    if (record.name == "orphan") {
      record.security_status = "CHECKING";
      record.security_reason = "why";
    }
  }
  void Stop() override { ++*stops_; }

 private:
  int* stops_;
};

TEST_F(ProcessMonitorFixture, VerdictSourceDecidesStatusAndState) {
  int stops = 0;
  auto monitor = std::make_unique<ProcessMonitor>(clock_);
  monitor->SetGpuMonitorForTesting(nullptr);
  monitor->SetNetworkMonitorForTesting(nullptr);
  monitor->SetVerdictSourceForTesting(std::make_unique<RecordingVerdicts>(&stops));
  ASSERT_TRUE(monitor->Initialize());
  const auto cpu = monitor->GetTopCpuProcesses(1000);
  EXPECT_EQ(Find(cpu, 400)->security_status, "CHECKING");
  EXPECT_EQ(Find(cpu, 400)->security_reason, "why");
  EXPECT_EQ(Find(cpu, 400)->state, "CHECKING");
  EXPECT_EQ(Find(cpu, 100)->state, "SAFE");
  monitor->Shutdown();
  EXPECT_EQ(stops, 1);
}

TEST_F(ProcessMonitorFixture, AnEndedBurstOfProcessesReturnsItsMemoryTwiceAndABuildsDoNot) {
  int returns = 0;
  int stops = 0;
  auto monitor = std::make_unique<ProcessMonitor>(clock_);
  monitor->SetGpuMonitorForTesting(nullptr);
  monitor->SetNetworkMonitorForTesting(nullptr);
  monitor->SetVerdictSourceForTesting(std::make_unique<RecordingVerdicts>(&stops));
  monitor->SetMemoryReturnForTesting([&] { ++returns; });
  ASSERT_TRUE(monitor->Initialize());
  const auto refresh = [&] {
    clock_.Advance(5000ms);
    monitor->Update();
  };
  const auto spawn = [&](std::uint32_t first, std::uint32_t count) {
    for (std::uint32_t pid = first; pid < first + count; ++pid) fixture_.WriteStat(pid, "cc1", 1, 0, 0, 10000 + pid);
  };
  const auto reap = [&](std::uint32_t first, std::uint32_t count) {
    for (std::uint32_t pid = first; pid < first + count; ++pid) fixture_.Remove(pid);
  };

  // A build's few hundred processes come and go: nothing to return.
  for (int round = 0; round < 3; ++round) {
    spawn(2000, 400);
    refresh();
    reap(2000, 400);
    refresh();
  }
  EXPECT_EQ(returns, 0);

  // Thousands at once, then gone: returned when the table has shrunk, once
  // more at the next refresh, then no more.
  spawn(10000, 1200);
  refresh();
  refresh();
  EXPECT_EQ(returns, 0);
  reap(10000, 1200);
  refresh();
  EXPECT_EQ(returns, 1);
  refresh();
  EXPECT_EQ(returns, 2);
  refresh();
  refresh();
  EXPECT_EQ(returns, 2);
  // Half the burst gone is not yet the end of it.
  spawn(10000, 1200);
  refresh();
  reap(10000, 500);
  refresh();
  EXPECT_EQ(returns, 2);
  reap(10500, 700);
  refresh();
  EXPECT_EQ(returns, 3);
}

// Descriptors: the table holds none per process, and a process that cannot
// be read for a reason other than its exit stays listed, with one log record.
class ProcessMonitorDescriptors : public ProcessMonitorFixture {
 protected:
  static constexpr std::uint32_t kExtra = 300;
  ProcessMonitorDescriptors() {
    GTEST_FLAG_SET(death_test_style, "fast");
    for (std::uint32_t pid = 1000; pid < 1000 + kExtra; ++pid) {
      fixture_.WriteStat(pid, "sleeper", 1, 0, 0, 10000 + pid);
      fixture_.WriteStatm(pid, 1024);
    }
    Vantorix::Logger::GetInstance().SetLogDirectory(logs_.path());
  }
  ~ProcessMonitorDescriptors() override { Vantorix::Logger::GetInstance().SetLogDirectory({}); }

  std::string SensorsLog() const {
    std::ifstream in(logs_.path() / "log" / "sensors.log");
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }

  testing::TempFolder logs_;
};

TEST_F(ProcessMonitorDescriptors, ListHoldsMoreProcessesThanTheDescriptorLimit) {
  EXPECT_EXIT(
      {
        testing::LowerDescriptorLimit(64);
        auto monitor = Start();
        clock_.Advance(30000ms);
        monitor->Update();
        const auto listed = monitor->GetTopCpuProcesses(100000).size();
        const auto memory = monitor->GetTopMemoryProcesses(100000);
        const ProcessInfo* last = Find(memory, 1000 + kExtra - 1);
        std::fprintf(stderr, "listed %zu, last %s %llu MB\n", listed, last ? last->name.c_str() : "missing",
                     last ? static_cast<unsigned long long>(last->memory_mb) : 0ULL);
        std::fflush(stderr);
        std::_Exit(0);
      },
      ::testing::ExitedWithCode(0), "listed 309, last sleeper 1 MB");
}

TEST_F(ProcessMonitorDescriptors, NoFreeDescriptorKeepsEveryProcessAndIsLoggedOnce) {
  EXPECT_EXIT(
      {
        auto monitor = Start();
        fixture_.WriteStat(100, "worker", 1, 1000 + 150, 500 + 50, 5000);  // 10 % over the next 5 s
        std::size_t during = 0;
        {
          testing::DescriptorHog hog;
          for (int i = 0; i < 3; ++i) {
            clock_.Advance(5000ms);
            monitor->Update();
          }
          during = monitor->GetTopCpuProcesses(100000).size();
        }
        clock_.Advance(5000ms);
        monitor->Update();
        const auto cpu = monitor->GetTopCpuProcesses(100000);
        const ProcessInfo* worker = Find(cpu, 100);
        std::fprintf(stderr, "during %zu, worker %.1f\n", during, worker ? worker->cpu_percent : -1.0);
        std::fflush(stderr);
        std::_Exit(0);
      },
      ::testing::ExitedWithCode(0), "during 309, worker 2.5");
  const std::string log = SensorsLog();
  const auto first = log.find("Open-descriptor limit reached (Too many open files): 307 of 307 processes");
  EXPECT_NE(first, std::string::npos) << log;
  EXPECT_EQ(log.find("Open-descriptor limit reached", first + 1), std::string::npos) << "logged more than once";
}

TEST_F(ProcessMonitorDescriptors, UnreadableNewProcessIsListedAndNamedOnceReadable) {
  // A stat that cannot be read (here: a folder, EISDIR) does not mean "exited".
  std::filesystem::create_directories(fixture_.Proc("2000/stat"));
  auto monitor = Start();
  const auto before = monitor->GetTopCpuProcesses(100000);
  const ProcessInfo* kept = Find(before, 2000);
  ASSERT_NE(kept, nullptr);
  EXPECT_EQ(kept->name, "");
  EXPECT_NE(SensorsLog().find("1 of 308 processes cannot be read (Is a directory)"), std::string::npos) << SensorsLog();

  std::filesystem::remove(fixture_.Proc("2000/stat"));
  fixture_.WriteStat(2000, "late-reader", 1, 0, 0, 77000);
  clock_.Advance(5000ms);
  monitor->Update();
  const auto after = monitor->GetTopCpuProcesses(100000);
  const ProcessInfo* named = Find(after, 2000);
  ASSERT_NE(named, nullptr);
  EXPECT_EQ(named->name, "late-reader");
  EXPECT_EQ(named->parent_name, "systemd");
  clock_.Advance(30000ms);
  monitor->Update();
  EXPECT_NE(SensorsLog().find("Process details readable again"), std::string::npos);
}

}  // namespace
}  // namespace vantorix::hardware
