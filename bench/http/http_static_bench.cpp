// The HTTP server in process, serving a 20 KB static file to wrk, which
// reconnects after every answer (Connection: close), as the browser
// interface's requests do. Three runs of 10 s:
//   1. 14 connections, each waiting 10 ms between its requests (a little
//      over 1,000 requests/s). Target: at least 1,000 requests/s, p99 under
//      10 ms, no errors.
//   2. 16 connections as fast as they go: the ceiling, for the record.
//   3. 2,000 simultaneous connections: every request gets an answer, 200 or
//      503 (beyond the cap of requests at once), and the process's thread
//      count stays within the cap.
// The identity is set, so every request pays the first-run gate's query, as
// in the service.

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "Bridge/browser/http-server/http_server.h"
#include "Core/database/db_operations_handler.h"
#include "Core/database/db_schema.h"
#include "Core/database/db_write_queue.h"
#include "Core/database/machine_identity_manager.h"
#include "Core/shared-utils/logger.h"
#include "Platform/paths.h"
#include "Platform/proc_process.h"
#include "Platform/process_runner.h"
#include "bench/http/bench_root.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::uint32_t ThreadCount() {
  std::ifstream in("/proc/self/status");
  std::stringstream text;
  text << in.rdbuf();
  const auto status = vantorix::platform::ParseProcStatus(text.str());
  return status ? status->threads : 0;
}

struct WrkFigures {
  bool ran = false;
  double requests_per_second = 0;
  std::string p50, p99;
  long long requests = 0;
  long long non_2xx = 0;
  long long socket_errors = 0;  // connect + read + write + timeout
  std::string output;
};

long long Number(const std::string& text, const std::string& pattern) {
  std::smatch match;
  return std::regex_search(text, match, std::regex(pattern)) ? std::stoll(match[1]) : 0;
}

// script: a wrk Lua script, or empty.
WrkFigures RunWrk(int threads, int connections, const std::string& url, const fs::path& script) {
  WrkFigures figures;
  vantorix::platform::ProcessRunOptions options;
  options.time_limit = 60s;
  options.merge_stderr = true;
  std::vector<std::string> argv = {"wrk",
                                   "-t" + std::to_string(threads),
                                   "-c" + std::to_string(connections),
                                   "-d10s",
                                   "--timeout",
                                   "5s",
                                   "--latency",
                                   "-H",
                                   "Connection: close"};
  if (!script.empty()) {
    argv.push_back("-s");
    argv.push_back(script.string());
  }
  argv.push_back(url);
  const auto result = vantorix::platform::RunProcess(argv, options);
  figures.output = result.output;
  if (!result.exited || result.exit_code != 0) return figures;
  figures.ran = true;
  std::smatch match;
  if (std::regex_search(result.output, match, std::regex(R"(Requests/sec:\s+([0-9.]+))"))) {
    figures.requests_per_second = std::stod(match[1]);
  }
  if (std::regex_search(result.output, match, std::regex(R"(\n\s+50%\s+(\S+))"))) figures.p50 = match[1];
  if (std::regex_search(result.output, match, std::regex(R"(\n\s+99%\s+(\S+))"))) figures.p99 = match[1];
  figures.requests = Number(result.output, R"((\d+) requests in)");
  figures.non_2xx = Number(result.output, R"(Non-2xx or 3xx responses:\s+(\d+))");
  if (std::regex_search(result.output, match,
                        std::regex(R"(Socket errors: connect (\d+), read (\d+), write (\d+), timeout (\d+))"))) {
    figures.socket_errors = std::stoll(match[1]) + std::stoll(match[2]) + std::stoll(match[3]) + std::stoll(match[4]);
  }
  return figures;
}

// wrk prints latencies as "1.23ms", "456.00us" or "1.20s".
double Milliseconds(const std::string& text) {
  if (text.empty()) return -1;
  const double value = std::stod(text);
  if (text.ends_with("us")) return value / 1000;
  if (text.ends_with("ms")) return value;
  if (text.ends_with("s")) return value * 1000;
  return value;
}

}  // namespace

int main() {
  const std::optional<fs::path> started = Vantorix::bench::StartHttpBenchRoot("http-bench");
  if (!started) return 1;
  const fs::path root = *started;
  auto* db = Vantorix::Database::DbOperationsHandler::GetInstance();

  const fs::path ui = root / "ui";
  fs::create_directories(ui / "assets");
  std::ofstream(ui / "index.html") << "<!DOCTYPE html><html><body>bench</body></html>";
  std::string bundle;
  while (bundle.size() < 20 * 1024) bundle += "console.log('twenty kilobytes of interface bundle');\n";
  bundle.resize(20 * 1024);
  std::ofstream(ui / "assets" / "index-bench.js") << bundle;

  std::atomic<bool> sampling{true};
  std::atomic<std::uint32_t> max_threads{0};
  std::thread sampler([&] {
    while (sampling) {
      max_threads = std::max(max_threads.load(), ThreadCount());
      std::this_thread::sleep_for(20ms);
    }
  });
  const std::uint32_t threads_before = ThreadCount();  // the sampler among them
  vantorix::service::HttpServerOptions options;
  vantorix::service::HttpServer server(options);
  if (!server.Start(0, ui.string())) {
    std::fprintf(stderr, "server did not start\n");
    return 1;
  }
  const std::string url = "http://127.0.0.1:" + std::to_string(server.GetListeningPort()) + "/assets/index-bench.js";
  // The accept thread, the lingering closer and the request workers.
  const std::uint32_t thread_cap = threads_before + 2 + static_cast<std::uint32_t>(options.max_requests);

  // wrk has no rate option; its delay() hook paces each connection: 14
  // connections with 10 ms between requests make a little over 1,000
  // requests/s.
  const fs::path pacing = root / "pace.lua";
  std::ofstream(pacing) << "function delay()\n  return 10\nend\n";
  const WrkFigures steady = RunWrk(2, 14, url, pacing);
  if (!steady.ran) {
    std::fprintf(stderr, "wrk did not run (is Debian's wrk installed?):\n%s\n", steady.output.c_str());
    sampling = false;
    sampler.join();
    return 1;
  }
  const std::uint32_t steady_threads = max_threads.exchange(0);
  std::printf(
      "20 KB static file, 14 paced connections, Connection: close: %.0f requests/s, p50 %s, p99 %s, "
      "%lld requests, %lld non-2xx, %lld socket errors, threads at most %u (cap %u)\n",
      steady.requests_per_second, steady.p50.c_str(), steady.p99.c_str(), steady.requests, steady.non_2xx,
      steady.socket_errors, steady_threads, thread_cap);
  const bool steady_ok = steady.requests_per_second >= 1000 && Milliseconds(steady.p99) < 10 && steady.non_2xx == 0 &&
                         steady.socket_errors == 0;
  std::printf("  target (>= 1000 requests/s, p99 < 10 ms, no errors): %s\n", steady_ok ? "met" : "MISSED");

  const WrkFigures saturated = RunWrk(2, 16, url, {});
  std::printf(
      "20 KB static file, 16 connections as fast as they go: %.0f requests/s, p50 %s, p99 %s, "
      "%lld non-2xx, %lld socket errors\n",
      saturated.requests_per_second, saturated.p50.c_str(), saturated.p99.c_str(), saturated.non_2xx,
      saturated.socket_errors);

  const WrkFigures flood = RunWrk(4, 2000, url, {});
  sampling = false;
  sampler.join();
  const std::uint32_t flood_threads = max_threads.load();
  std::printf(
      "2000 simultaneous connections: %.0f requests/s, p99 %s, %lld requests, %lld answered 503 "
      "(or other non-2xx), %lld socket errors, threads at most %u (cap %u)\n",
      flood.requests_per_second, flood.p99.c_str(), flood.requests, flood.non_2xx, flood.socket_errors, flood_threads,
      thread_cap);
  const bool flood_ok = flood.ran && flood.socket_errors == 0 && flood_threads <= thread_cap;
  std::printf("  target (every request answered 200 or 503, threads within the cap): %s\n",
              flood_ok ? "met" : "MISSED");

  server.Stop();
  db->Shutdown();
  std::error_code ec;
  fs::remove_all(root, ec);
  return steady_ok && flood_ok ? 0 : 2;
}
