// What telemetry streams and hostile clients cost the running service.
//
//   grpc_flood_bench <service pid> [port]
//
// 1. The service's processor share with one reading stream at 250 ms and
//    with one hundred, side by side (target: under 5x).
// 2. The hostile run: 200 connections that open streams and never read,
//    2,000 connection attempts held open, random bytes to every method for
//    ten seconds. Meanwhile a new connection's HealthCheck every 50 ms
//    (target: every one within 100 ms); then how long until the service has
//    dropped every connection of the run, and its threads and resident
//    memory before, at the peak and after (target: back within 10 %).
// Run it through bench/grpc/flood.sh, which starts the service for it.

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "Platform/proc_process.h"
#include "support/grpc_flood.h"

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using namespace vantorix::testing;

namespace {

int g_pid = 0;
int g_port = 50051;

double SharePercent(const Footprint& from, const Footprint& to, std::chrono::duration<double> wall) {
  const double seconds = static_cast<double>(to.cpu_ticks - from.cpu_ticks) /
                         static_cast<double>(vantorix::platform::ClockTicksPerSecond());
  return 100.0 * seconds / wall.count();
}

// Streams that read every snapshot, for the duration; the service's share.
double StreamShare(int streams, std::chrono::seconds duration, int* snapshots_out) {
  std::atomic<bool> stop{false};
  std::atomic<int> snapshots{0};
  std::vector<std::shared_ptr<grpc::Channel>> channels;
  for (int i = 0; i < (streams + 7) / 8; ++i) channels.push_back(NewConnection(g_port));
  std::vector<std::thread> readers;
  std::vector<std::unique_ptr<grpc::ClientContext>> contexts(streams);
  for (int i = 0; i < streams; ++i) {
    contexts[i] = std::make_unique<grpc::ClientContext>();
    readers.emplace_back([&, i] {
      auto stub = vantorix::HardwareMonitorService::NewStub(channels[i / 8]);
      vantorix::StreamTelemetryRequest request;
      request.set_interval_ms(250);
      auto reader = stub->StreamTelemetry(contexts[i].get(), request);
      vantorix::TelemetrySnapshot snapshot;
      while (!stop.load() && reader->Read(&snapshot)) ++snapshots;
      reader->Finish();
    });
  }
  std::this_thread::sleep_for(2s);  // every stream open and past its first snapshot
  const int counted_from = snapshots.load();
  const Footprint from = ReadFootprint(g_pid);
  const auto start = Clock::now();
  std::this_thread::sleep_for(duration);
  const Footprint to = ReadFootprint(g_pid);
  const auto wall = Clock::now() - start;
  *snapshots_out = snapshots.load() - counted_from;
  stop = true;
  for (auto& context : contexts) context->TryCancel();
  for (auto& t : readers) t.join();
  return SharePercent(from, to, wall);
}

void PrintThreads(const char* when) {
  if (std::getenv("FLOOD_THREAD_NAMES") == nullptr) return;
  std::printf("  threads %s: %s\n", when, DescribeThreads(ThreadNameCounts(g_pid)).c_str());
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: grpc_flood_bench <service pid> [port]\n");
    return 2;
  }
  g_pid = std::atoi(argv[1]);
  if (argc > 2) g_port = std::atoi(argv[2]);

  const Footprint idle_from = ReadFootprint(g_pid);
  const auto idle_start = Clock::now();
  std::this_thread::sleep_for(10s);
  const double idle = SharePercent(idle_from, ReadFootprint(g_pid), Clock::now() - idle_start);
  int one_count = 0;
  int hundred_count = 0;
  const double one = StreamShare(1, 10s, &one_count);
  const double hundred = StreamShare(100, 10s, &hundred_count);
  std::printf("processor share of the service (%% of one core, 10 s each, streams at 250 ms):\n");
  std::printf("  %-22s %-22s %-22s\n", "no stream", "1 reading stream", "100 reading streams");
  std::printf("  %-22.2f %-22.2f %-22.2f  ratio 100:1 = %.2fx (above idle %.2fx)\n", idle, one, hundred,
              one > 0 ? hundred / one : 0.0, one - idle > 0 ? (hundred - idle) / (one - idle) : 0.0);
  std::printf("  snapshots received: %d and %d (%.1f and %.1f per stream and second)\n", one_count, hundred_count,
              one_count / 10.0, hundred_count / 1000.0);

  const Footprint before = SettledFootprint(g_pid, g_port);
  PrintThreads("before the flood");
  HealthProbe probe(g_port, 50ms);
  HostileFlood flood(g_port);
  const auto [opened, peak] = RunHostileFlood(flood, g_pid, before, [&] { probe.Start(); });
  PrintThreads("at the end of the flood");
  const std::size_t others = flood.LeavingConnections();
  const auto closed = Clock::now();
  flood.CloseLeaving();
  // The stalled readers never close; the probe goes on until only its own
  // connection may be left.
  while (EstablishedConnections(g_port) > 1 && Clock::now() - closed < 60s) std::this_thread::sleep_for(100ms);
  probe.Stop();
  while (EstablishedConnections(g_port) > 0 && Clock::now() - closed < 60s) std::this_thread::sleep_for(100ms);
  const double stalled_gone_s = std::chrono::duration<double>(Clock::now() - opened).count();
  const double all_gone_s = std::chrono::duration<double>(Clock::now() - closed).count();
  const std::size_t left = EstablishedConnections(g_port);
  Footprint after = ReadFootprint(g_pid);
  const auto settle = Clock::now();
  while ((after.threads * 10 > before.threads * 11 || after.rss_bytes * 10 > before.rss_bytes * 11) &&
         Clock::now() - settle < 60s) {
    std::this_thread::sleep_for(500ms);
    after = ReadFootprint(g_pid);
  }
  const double settle_s = std::chrono::duration<double>(Clock::now() - settle).count();
  PrintThreads("after");

  const auto latencies = probe.Latencies();
  std::printf("hostile run (200 stalled stream connections, 2,000 held attempts, %zu random-bytes connections):\n",
              others - 2000);
  std::printf("  HealthCheck over a new connection: %zu answered, %zu failed; p50 %.1f ms, p99 %.1f ms, max %.1f ms\n",
              latencies.size(), probe.Failures().size(), Percentile(latencies, 0.5), Percentile(latencies, 0.99),
              latencies.empty() ? 0.0 : latencies.back());
  const auto failures = probe.Failures();
  for (std::size_t i = 0; i < failures.size() && i < 5; ++i) std::printf("  failed probe: %s\n", failures[i].c_str());
  for (const auto& [ms, at] : probe.Slowest()) std::printf("  slow probe: %.1f ms, %.1f s into the run\n", ms, at);
  std::printf(
      "  every connection of the run gone (server side) %.1f s after the stalled readers opened, %.1f s "
      "after the others closed (%zu left)\n",
      stalled_gone_s, all_gone_s, left);
  std::printf("  threads %u before, %u peak, %u after; resident %llu / %llu / %llu KiB (after: %.1f s to settle)\n",
              before.threads, peak.threads, after.threads, static_cast<unsigned long long>(before.rss_bytes >> 10),
              static_cast<unsigned long long>(peak.rss_bytes >> 10),
              static_cast<unsigned long long>(after.rss_bytes >> 10), settle_s);
  flood.ReleaseStalled();
  return 0;
}
