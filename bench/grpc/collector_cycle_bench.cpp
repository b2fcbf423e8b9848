// CPU time of the background collector per cycle and the service's resident
// memory over 400 cycles, against this machine.
//
// Runs the real collector in the detail view with the shortest interval, so
// 100 cycles take seconds; the CPU figure is the whole process's (collector,
// its disk/motherboard/process tasks, idle gRPC-free service) divided by the
// cycles. Targets: under 10 ms of CPU per cycle (1 s detail cycle: under 1 %
// of a core; a 2 s dashboard cycle then costs under 0.5 %), and memory flat
// once warm: the allocator and the caches settle in the first hundred cycles,
// so the growth that counts is the one from cycle 100 to cycle 400.

#include <chrono>
#include <cstdio>
#include <thread>

#include "Bridge/browser/grpc-server/grpc_server.h"
#include "bench/grpc/bench_support.h"

using namespace std::chrono_literals;

namespace {

void WaitForCycles(const vantorix::service::HardwareMonitorServiceImpl& service, std::uint64_t cycles) {
  while (service.CompletedCycles() < cycles) std::this_thread::sleep_for(1ms);
}

}  // namespace

int main() {
  vantorix::bench::PrepareEnvironment(100, 1000);
  vantorix::service::HardwareMonitorServiceImpl service(vantorix::bench::BenchMonitorOptions());
  service.SetActiveView("cpu");
  if (!service.Initialize()) {
    std::fprintf(stderr, "service did not initialise\n");
    return 1;
  }
  WaitForCycles(service, 10);
  const std::uint64_t rss_10 = vantorix::bench::ResidentKiB();
  const double cpu_10 = vantorix::bench::ProcessCpuMs();
  const auto wall_10 = std::chrono::steady_clock::now();
  WaitForCycles(service, 100);
  const double cpu_100 = vantorix::bench::ProcessCpuMs();
  const auto wall_100 = std::chrono::steady_clock::now();
  const std::uint64_t rss_100 = vantorix::bench::ResidentKiB();
  WaitForCycles(service, 400);
  const std::uint64_t rss_400 = vantorix::bench::ResidentKiB();
  service.Shutdown();

  const double cpu_per_cycle = (cpu_100 - cpu_10) / 90.0;
  const double wall_per_cycle = std::chrono::duration<double, std::milli>(wall_100 - wall_10).count() / 90.0;
  std::printf("collector cycles measured: 90 (cycles 10..100), wall %.1f ms per cycle\n", wall_per_cycle);
  std::printf("cpu per cycle: %.2f ms (target < 10 ms)\n", cpu_per_cycle);
  std::printf("share of one core at a 1 s detail cycle: %.2f %%\n", cpu_per_cycle / 1000.0 * 100.0);
  std::printf("share of one core at a 2 s dashboard cycle: %.2f %%\n", cpu_per_cycle / 2000.0 * 100.0);
  std::printf("resident memory: cycle 10 %llu KiB, cycle 100 %llu KiB, cycle 400 %llu KiB; growth 100..400 %lld KiB\n",
              static_cast<unsigned long long>(rss_10), static_cast<unsigned long long>(rss_100),
              static_cast<unsigned long long>(rss_400),
              static_cast<long long>(rss_400) - static_cast<long long>(rss_100));
  return 0;
}
