// The HTTP server in process under three hostile loads, each with a probe
// that opens a fresh connection for GET /health every 50 ms and notes its
// status and the time to the whole answer:
// 1. 300 slowloris connections, each sending one more byte of a head every
//    3 s (reopened whenever the server closes one);
// 2. 5,000 silent connections (kept at 5,000: reopened when closed);
// 3. 100 clients of /api/stream that never read, with a ~1 KB telemetry
//    frame broadcast every second; then a fresh reading client tries once a
//    second until it is served.
// Targets: in runs 1 and 2 at least 99 % of the probes answered 200, p99
// under 100 ms; in run 3 the fresh client served within 15 s. A last run
// sends 10,000 malformed requests from 8 threads: each must be answered
// within 3 s. Exits 0 when every target is met.

#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "Bridge/browser/http-server/http_server.h"
#include "Platform/tcp_socket.h"
#include "bench/http/bench_root.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using vantorix::platform::TcpConnection;

constexpr auto kProbeInterval = 50ms;
constexpr auto kLoadTime = 20s;

TcpConnection Connect(int port) {
  int error = 0;
  return TcpConnection::ConnectLoopback(static_cast<std::uint16_t>(port), &error);
}

// Whether the server has closed (or answered) the connection.
bool Ended(TcpConnection& connection) {
  char buffer[512];
  int error = 0;
  const long got = connection.ReceiveAvailable(buffer, sizeof(buffer), &error);
  return got >= 0 || error != vantorix::platform::kSocketWouldBlock;
}

struct Probes {
  int sent = 0;
  int ok = 0;
  std::vector<double> millis;  // of the 200 answers
};

Probes RunProbes(int port, std::chrono::seconds duration) {
  Probes probes;
  const auto end = Clock::now() + duration;
  while (Clock::now() < end) {
    const auto start = Clock::now();
    ++probes.sent;
    TcpConnection connection = Connect(port);
    if (connection.IsOpen() && connection.SendAll("GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", start + 5s) == 0) {
      std::string answer;
      char buffer[4096];
      for (;;) {
        int error = 0;
        const long got = connection.Receive(buffer, sizeof(buffer), start + 5s, &error);
        if (got <= 0) break;
        answer.append(buffer, static_cast<std::size_t>(got));
      }
      if (answer.starts_with("HTTP/1.1 200 ")) {
        ++probes.ok;
        probes.millis.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
      }
    }
    std::this_thread::sleep_until(start + kProbeInterval);
  }
  return probes;
}

double Percentile(std::vector<double> values, double share) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  const std::size_t at =
      std::min(values.size() - 1, static_cast<std::size_t>(share * static_cast<double>(values.size())));
  return values[at];
}

bool Report(const char* name, const Probes& probes) {
  const double share = probes.sent == 0 ? 0 : 100.0 * probes.ok / probes.sent;
  const double p50 = Percentile(probes.millis, 0.50);
  const double p99 = Percentile(probes.millis, 0.99);
  const bool met = share >= 99.0 && p99 < 100.0;
  std::printf("%s: %d of %d fresh /health answered 200 (%.1f %%), p50 %.2f ms, p99 %.2f ms: %s\n", name, probes.ok,
              probes.sent, share, p50, p99, met ? "target met" : "TARGET MISSED");
  return met;
}

// Holds count connections open while the probes run; opening sends opening,
// and every pace each connection sends one more byte (none when trickle is
// empty). A connection the server ends is opened again.
Probes UnderHeldConnections(int port, int count, const std::string& opening, const std::string& trickle,
                            std::chrono::milliseconds pace) {
  std::vector<TcpConnection> held(static_cast<std::size_t>(count));
  std::atomic<bool> stop{false};
  std::atomic<long> reopened{0};
  auto open = [&](TcpConnection& connection) {
    connection = Connect(port);
    if (connection.IsOpen() && !opening.empty()) (void)connection.SendAll(opening, Clock::now() + 1s);
  };
  for (auto& connection : held) open(connection);
  std::thread keeper([&] {
    while (!stop.load()) {
      const auto round = Clock::now();
      for (auto& connection : held) {
        if (stop.load()) break;
        if (!connection.IsOpen() || Ended(connection)) {
          open(connection);
          ++reopened;
        } else if (!trickle.empty()) {
          (void)connection.SendAll(trickle, Clock::now() + 100ms);
        }
      }
      std::this_thread::sleep_until(round + pace);
    }
  });
  std::this_thread::sleep_for(1s);  // the load in place before the first probe
  Probes probes = RunProbes(port, std::chrono::duration_cast<std::chrono::seconds>(kLoadTime));
  stop = true;
  keeper.join();
  std::printf("  (%ld connections reopened after the server closed them)\n", reopened.load());
  return probes;
}

// 10,000 malformed requests, 8 threads at a time: whether each was answered
// (a status line) within 3 s.
bool MalformedLoad(int port) {
  const std::string kinds[] = {
      "GET\r\n\r\n",
      "GET / HTTP/9.9\r\nHost: 127.0.0.1\r\n\r\n",
      std::string("\x01\x02\xff garbage\r\n\r\n"),
      "POST / HTTP/1.1\r\nContent-Length: x\r\n\r\n",
      "GET / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n",
      "GET / HTTP/1.1\r\nBad Name: x\r\n\r\n",
      "GET /" + std::string(20000, 'a') + " HTTP/1.1\r\n\r\n",
      "GET / HTTP/1.1\r\nHost: evil.example\r\n\r\n",
  };
  constexpr int kThreads = 8;
  constexpr int kEach = 1250;
  std::atomic<int> answered{0};
  std::atomic<long long> slowest_us{0};
  const auto start = Clock::now();
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        const auto begin = Clock::now();
        TcpConnection connection = Connect(port);
        (void)connection.SendAll(kinds[(t + i) % std::size(kinds)], begin + 3s);
        char buffer[256];
        int error = 0;
        const long got = connection.Receive(buffer, sizeof(buffer), begin + 3s, &error);
        if (got >= 9 && std::string_view(buffer, 9) == "HTTP/1.1 ") ++answered;
        const long long us = std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - begin).count();
        long long seen = slowest_us.load();
        while (us > seen && !slowest_us.compare_exchange_weak(seen, us)) {
        }
      }
    });
  }
  for (auto& thread : threads) thread.join();
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  const bool met = answered.load() == kThreads * kEach && slowest_us.load() < 3000000;
  std::printf("10,000 malformed requests: %d answered in %.1f s, the slowest after %.1f ms: %s\n", answered.load(),
              seconds, static_cast<double>(slowest_us.load()) / 1000.0, met ? "target met" : "TARGET MISSED");
  return met;
}

}  // namespace

int main() {
  // Room for 5,000 connections on both ends.
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) == 0) {
    limit.rlim_cur = limit.rlim_max;
    (void)::setrlimit(RLIMIT_NOFILE, &limit);
  }
  const std::optional<fs::path> started = Vantorix::bench::StartHttpBenchRoot("hostile-bench");
  if (!started) return 1;
  const fs::path root = *started;
  fs::create_directories(root / "ui");
  std::ofstream(root / "ui" / "index.html") << "<html></html>";

  vantorix::service::HttpServer server;
  if (!server.Start(0, (root / "ui").string())) {
    std::fprintf(stderr, "server did not start\n");
    return 1;
  }
  const int port = server.GetListeningPort();
  bool met = true;

  met &= Report("300 slowloris connections (a byte every 3 s)",
                UnderHeldConnections(port, 300, "GET / HTTP/1.1\r\nX-Slow: ", "a", 3000ms));
  met &= Report("5,000 silent connections", UnderHeldConnections(port, 5000, "", "", 200ms));

  // Run 3: never-reading stream clients.
  std::vector<TcpConnection> stalled;
  for (int i = 0; i < 100; ++i) {
    stalled.push_back(Connect(port));
    (void)stalled.back().SendAll("GET /api/stream HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", Clock::now() + 1s);
  }
  std::atomic<bool> stop{false};
  std::thread broadcaster([&] {
    const std::string frame = "{\"pad\":\"" + std::string(1000, 'x') + "\"}";
    while (!stop.load()) {
      server.BroadcastTelemetry(frame);
      std::this_thread::sleep_for(1s);
    }
  });
  const auto start = Clock::now();
  double served_after = -1;
  int tries = 0;
  while (Clock::now() - start < 60s) {
    ++tries;
    TcpConnection fresh = Connect(port);
    (void)fresh.SendAll("GET /api/stream HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", Clock::now() + 1s);
    std::string answer;
    char buffer[4096];
    const auto deadline = Clock::now() + 2s;
    while (answer.find("\"connected\"") == std::string::npos && answer.find("503") == std::string::npos) {
      int error = 0;
      const long got = fresh.Receive(buffer, sizeof(buffer), deadline, &error);
      if (got <= 0) break;
      answer.append(buffer, static_cast<std::size_t>(got));
    }
    if (answer.starts_with("HTTP/1.1 200 ") && answer.find("\"connected\"") != std::string::npos) {
      served_after = std::chrono::duration<double>(Clock::now() - start).count();
      break;
    }
    std::this_thread::sleep_for(1s);
  }
  stop = true;
  broadcaster.join();
  const bool stream_met = served_after >= 0 && served_after < 15.0;
  std::printf("100 never-reading stream clients: a fresh reading client served after %.1f s (%d tries): %s\n",
              served_after, tries, stream_met ? "target met" : "TARGET MISSED");
  met &= stream_met;
  met &= MalformedLoad(port);

  server.Stop();
  std::error_code error;
  fs::remove_all(root, error);
  return met ? 0 : 1;
}
