// One full process-table refresh (list, CPU, memory, graphics, disk, views) per
// process, beside the physical floor: opening and reading /proc/<pid>/stat for
// the same processes. Run on the real /proc and on a generated tree of 2,000
// processes. Goal: a refresh costs at most 3x the floor per process.
//
//   build/bench/process_bench --benchmark_counters_tabular=true
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include <benchmark/benchmark.h>

#include "Core/hardware-monitoring/process-monitoring/d3dkmt_gpu_monitor.h"
#include "Core/hardware-monitoring/process-monitoring/network_process_monitor.h"
#include "Core/hardware-monitoring/process-monitoring/process_monitor.h"
#include "Core/shared-utils/clock.h"
#include "Core/shared-utils/logger.h"
#include "Platform/paths.h"
#include "Platform/proc_process.h"

namespace {

using vantorix::hardware::ProcessMonitor;
namespace platform = vantorix::platform;

// Writes a procfs-shaped tree of `count` processes; returns its root.
std::filesystem::path MakeFixture(int count) {
  // The process id in the name keeps two benches running at once out of each other's trees;
  // clearing the folder first drops what an earlier run with the same id may have left.
  const auto root = std::filesystem::temp_directory_path() / ("vantorix-bench-proc-" + std::to_string(::getpid()));
  std::filesystem::remove_all(root);
  const auto proc = root / "proc";
  std::filesystem::create_directories(proc);
  std::ofstream(proc / "stat") << "cpu  1 0 1 100 0 0 0 0 0 0\ncpu0 1 0 1 100 0 0 0 0 0 0\nctxt 1\n";
  std::ofstream(proc / "meminfo") << "MemTotal: 16777216 kB\nMemAvailable: 8388608 kB\n";
  for (int i = 0; i < count; ++i) {
    const int pid = 1000 + i;
    const auto dir = proc / std::to_string(pid);
    std::filesystem::create_directory(dir);
    // Each process gets its own figures: for i = 7 the line reads pid 1007, 7 ticks of user and 7
    // of system time, and start time 5007. The temporary stream closes at the end of the
    // statement, so the file is complete before anything reads it.
    std::ofstream(dir / "stat") << pid << " (proc" << i << ") S 1 1 1 0 -1 4194560 100 0 0 0 " << i << " " << i
                                << " 0 0 20 0 1 0 " << 5000 + i
                                << " 100000000 2560 18446744073709551615 1 1 0 0 0 0 0 0 0 0 0 0 17 0 0 0 0 0 0\n";
    std::ofstream(dir / "statm") << 25000 << " " << 256 + i << " 128 10 0 200 0\n";
    // The target need not exist, since a symlink may dangle.
    std::filesystem::create_symlink("/usr/bin/proc" + std::to_string(i), dir / "exe");
  }
  return root;
}

// Takes the pid list once, outside the timed loop, so the floor holds only path building, open,
// read and close. The caller must have set the system root, which both lookups here depend on.
void FloorReadStat(benchmark::State& state) {
  const auto pids = platform::ListProcessIds();
  const std::string proc = platform::SysPath("proc").string();
  char path[4096];
  char buffer[4096];
  for (auto _ : state) {
    for (const auto pid : pids) {
      std::snprintf(path, sizeof(path), "%s/%u/stat", proc.c_str(), pid);
      const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
      // On the real /proc a process may have exited since it was listed; it is skipped but still
      // counts in the items.
      if (fd < 0) continue;
      benchmark::DoNotOptimize(::read(fd, buffer, sizeof(buffer)));
      ::close(fd);
    }
  }
  // Items are passes times processes, so 100 passes over 2,000 processes give 200,000 and the rate
  // reads per process.
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * pids.size()));
  state.counters["processes"] = static_cast<double>(pids.size());
}

void FullRefresh(benchmark::State& state) {
  Vantorix::ManualClock clock;
  ProcessMonitor monitor(clock);
  monitor.SetNetworkMonitorForTesting(nullptr);
  monitor.Initialize();
  // Only the count is used, for the figures below; the monitor is not handed this list.
  const auto pids = platform::ListProcessIds();
  for (auto _ : state) {
    // Time moves only by this step, so nothing waits 30 real seconds.
    clock.Advance(std::chrono::seconds(30));  // every schedule is due: list, CPU, memory, graphics, disk
    monitor.Update();
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * pids.size()));
  state.counters["processes"] = static_cast<double>(pids.size());
  monitor.Shutdown();
}

void RealFloor(benchmark::State& state) {
  platform::SetSystemRoot("/");
  FloorReadStat(state);
}
void RealRefresh(benchmark::State& state) {
  platform::SetSystemRoot("/");
  FullRefresh(state);
}

// Ties the tree on disk to the object's life: built by the constructor, deleted by the destructor.
struct Fixture2000 {
  Fixture2000() : root(MakeFixture(2000)) {}
  ~Fixture2000() { std::filesystem::remove_all(root); }
  std::filesystem::path root;
};
// Built on first use and then shared, so a run filtered to the real benchmarks writes no tree, and
// the library's repeated calls do not rebuild it. It is deleted at program exit.
Fixture2000& Tree() {
  static Fixture2000 tree;
  return tree;
}
void FixtureFloor(benchmark::State& state) {
  platform::SetSystemRoot(Tree().root);
  FloorReadStat(state);
  // The root outlives this call, so it is put back for whatever runs next.
  platform::SetSystemRoot("/");
}
void FixtureRefresh(benchmark::State& state) {
  platform::SetSystemRoot(Tree().root);
  FullRefresh(state);
  platform::SetSystemRoot("/");
}

BENCHMARK(RealFloor)->Unit(benchmark::kMicrosecond);
BENCHMARK(RealRefresh)->Unit(benchmark::kMicrosecond);
BENCHMARK(FixtureFloor)->Unit(benchmark::kMicrosecond);
BENCHMARK(FixtureRefresh)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
  // Set before any benchmark runs, so that log lines below ERROR do not add to the measured time.
  Vantorix::Logger::GetInstance().SetGlobalLevel(Vantorix::LogLevel::ERROR);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
