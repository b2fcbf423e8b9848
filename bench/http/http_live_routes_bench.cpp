// The live-data routes of the HTTP server in process, over the host's bridge
// to a running telemetry service (collector at its normal pace), driven by
// Debian's hey: /api/processes/cpu and /api/sensors at 200 requests/s each,
// at the same time, for 10 s, one connection per request (-disable-keepalive,
// as the server closes every connection after its answer). Four workers per
// route, each paced to 50 requests/s (-q). Target: p99 under 10 ms for both
// routes, no errors. The identity is set, so every request pays the
// first-run gate's query, as in the service.

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "Bridge/browser/grpc-server/grpc_server.h"
#include "Bridge/browser/grpc-server/grpc_server_wrapper.h"
#include "Bridge/browser/http-server/http_server.h"
#include "Core/database/db_operations_handler.h"
#include "Core/database/db_schema.h"
#include "Core/database/db_write_queue.h"
#include "Core/database/machine_identity_manager.h"
#include "Core/hardware-monitoring/hardware_monitor.h"
#include "Core/service-engine/grpc_server_holder.h"
#include "Core/service-engine/http_bridge_wiring.h"
#include "Core/shared-utils/config_manager.h"
#include "Core/shared-utils/logger.h"
#include "Platform/paths.h"
#include "Platform/process_runner.h"
#include "bench/http/bench_root.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

struct HeyFigures {
  bool ran = false;
  double requests_per_second = 0;
  double p50_ms = -1;
  double p99_ms = -1;
  long long ok = 0;     // 200 answers
  long long other = 0;  // any other status
  bool errors = false;  // hey's error distribution is not empty
  std::string output;
};

HeyFigures RunHey(const std::string& url) {
  HeyFigures figures;
  vantorix::platform::ProcessRunOptions options;
  options.time_limit = 60s;
  options.merge_stderr = true;
  const auto result = vantorix::platform::RunProcess(
      {"hey", "-z", "10s", "-c", "4", "-q", "50", "-t", "5", "-disable-keepalive", url}, options);
  figures.output = result.output;
  if (!result.exited || result.exit_code != 0) return figures;
  figures.ran = true;
  std::smatch match;
  const std::string& out = result.output;
  if (std::regex_search(out, match, std::regex(R"(Requests/sec:\s+([0-9.]+))"))) {
    figures.requests_per_second = std::stod(match[1]);
  }
  if (std::regex_search(out, match, std::regex(R"(50% in ([0-9.]+) secs)")))
    figures.p50_ms = std::stod(match[1]) * 1000;
  if (std::regex_search(out, match, std::regex(R"(99% in ([0-9.]+) secs)")))
    figures.p99_ms = std::stod(match[1]) * 1000;
  const std::regex status(R"(\[(\d+)\]\s+(\d+) responses)");
  for (auto it = std::sregex_iterator(out.begin(), out.end(), status); it != std::sregex_iterator(); ++it) {
    ((*it)[1] == "200" ? figures.ok : figures.other) += std::stoll((*it)[2]);
  }
  figures.errors = out.find("Error distribution:") != std::string::npos;
  return figures;
}

void Print(const char* route, const HeyFigures& f) {
  std::printf("%s: %.1f requests/s, p50 %.2f ms, p99 %.2f ms, %lld answered 200, %lld other, errors: %s\n", route,
              f.requests_per_second, f.p50_ms, f.p99_ms, f.ok, f.other, f.errors ? "yes" : "none");
}

}  // namespace

int main() {
  const std::optional<fs::path> started = Vantorix::bench::StartHttpBenchRoot("http-live-bench");
  if (!started) return 1;
  const fs::path root = *started;

  vantorix::hardware::HardwareMonitorOptions monitor;
  monitor.network.measure_latency = false;
  auto grpc = std::make_shared<vantorix::service::GrpcServer>(
      std::make_unique<vantorix::service::HardwareMonitorServiceImpl>(monitor));
  if (!grpc->Start("127.0.0.1:0")) {
    std::fprintf(stderr, "gRPC server did not start\n");
    return 1;
  }
  Vantorix::StoreGrpcServer(grpc);

  const fs::path ui = root / "ui";
  fs::create_directories(ui);
  std::ofstream(ui / "index.html") << "<!DOCTYPE html><html><body>bench</body></html>";
  vantorix::service::HttpServer http;
  if (!http.Start(0, ui.string())) {
    std::fprintf(stderr, "HTTP server did not start\n");
    return 1;
  }
  Vantorix::WireHttpBridge(http);
  std::this_thread::sleep_for(3s);  // the collector's first cycles fill its caches

  const std::string base = "http://127.0.0.1:" + std::to_string(http.GetListeningPort());
  auto processes = std::async(std::launch::async, [&] { return RunHey(base + "/api/processes/cpu"); });
  auto sensors = std::async(std::launch::async, [&] { return RunHey(base + "/api/sensors"); });
  const HeyFigures cpu = processes.get();
  const HeyFigures sensor = sensors.get();
  http.Stop();
  (void)Vantorix::TakeGrpcServer();
  grpc->Stop();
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
