// The live-data routes of the HTTP server in process, over the host's bridge
// to a running telemetry service (collector at its normal pace), driven by
// Debian's hey: /api/processes/cpu and /api/sensors at 200 requests/s each,
// at the same time, for 10 s, one connection per request (-disable-keepalive,
// as the server closes every connection after its answer). Four workers per
// route, each paced to 50 requests/s (-q). Target: p99 under 10 ms for both
// routes, no errors. The identity is set, so every request pays the
// first-run gate's query, as in the service.

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <future>
#include <string>

#include "bench/http/bench_root.h"
#include "bench/http/bench_servers.h"
#include "bench/http/hey_run.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Vantorix::bench::HeyFigures;
using Vantorix::bench::Print;
using Vantorix::bench::RunHey;

}  // namespace

int main() {
  const std::optional<fs::path> started = Vantorix::bench::StartHttpBenchRoot("http-live-bench");
  if (!started) return 1;
  const fs::path root = *started;

  Vantorix::bench::BenchServers servers;
  if (!servers.Start(root)) return 1;

  const std::string base = servers.BaseUrl();
  auto processes = std::async(std::launch::async, [&] { return RunHey(base + "/api/processes/cpu"); });
  auto sensors = std::async(std::launch::async, [&] { return RunHey(base + "/api/sensors"); });
  const HeyFigures cpu = processes.get();
  const HeyFigures sensor = sensors.get();
  servers.Stop();
  if (!cpu.ran || !sensor.ran) {
    std::fprintf(stderr, "hey did not run (is Debian's hey installed?):\n%s\n%s\n", cpu.output.c_str(),
                 sensor.output.c_str());
    return 1;
  }
  Print("/api/processes/cpu at 200 requests/s", cpu);
  Print("/api/sensors at 200 requests/s", sensor);
  auto met = [](const HeyFigures& f) {
    return f.p99_ms >= 0 && f.p99_ms < 10 && f.other == 0 && !f.errors && f.ok > 0;
  };
  const bool ok = met(cpu) && met(sensor);
  std::printf("  target (p99 < 10 ms, no errors): %s\n", ok ? "met" : "MISSED");
  std::error_code ec;
  fs::remove_all(root, ec);
  return ok ? 0 : 1;
}
