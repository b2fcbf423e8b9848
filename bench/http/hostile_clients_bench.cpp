// The HTTP server in process under hostile loads, each with a probe that
// opens a fresh connection for GET /health every 50 ms and notes its status
// and the time to the whole answer:
// 1. 300 slowloris connections, each sending one more byte of a head every
//    3 s (reopened whenever the server closes one);
// 2. 5,000 silent connections (kept at 5,000: reopened when closed);
// 3. 300 connections of uid 65534, each sending a whole head and then
//    trickling its body a byte a second (reopened when closed);
// 4. 16 clients of /api/stream of uid 65534, each reading one byte every
//    5 s (reopened when closed);
// 5. 100 clients of /api/stream of uid 65534 that never read and reconnect
//    1 s after each close.
// Runs 3 to 5 come from a child program (this one, started again under
// setpriv as uid 65534), so the server sees another account than the
// benchmark's own (root), which meanwhile opens a fresh /api/stream and a
// fresh /api/update/events every 2 s and notes the time to the first event.
// A ~1 KB telemetry frame is broadcast every second and an "alerts" event
// every 5 s, as the collector does.
// Targets: in every run at least 99 % of the probes answered 200 within
// 100 ms; in runs 4 and 5 every fresh stream's first event within 5 s. A
// last run sends 10,000 malformed, oversized and smuggling-shaped requests
// from 8 threads: each must be answered within 3 s. Exits 0 when every
// target is met.

#include <poll.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "Bridge/browser/http-server/http_server.h"
#include "Platform/child_process.h"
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
  const auto fast = std::count_if(probes.millis.begin(), probes.millis.end(), [](double ms) { return ms <= 100.0; });
  const double share = probes.sent == 0 ? 0 : 100.0 * static_cast<double>(fast) / static_cast<double>(probes.sent);
  const double p50 = Percentile(probes.millis, 0.50);
  const double p99 = Percentile(probes.millis, 0.99);
  const bool met = share >= 99.0;
  std::printf("%s: %d of %d fresh /health answered 200, %ld within 100 ms (%.1f %%), p50 %.2f ms, p99 %.2f ms: %s\n",
              name, probes.ok, probes.sent, static_cast<long>(fast), share, p50, p99,
              met ? "target met" : "TARGET MISSED");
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

// 10,000 malformed, oversized and smuggling-shaped requests, 8 threads at a
// time: whether each was answered (a status line) within 3 s.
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
      "GET /health\r\n\r\n",
      "get /health HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n",
      "GET /health HTTP/1.1\r\n\r\n",
      // A 1 MB header, a 64 KB URL, 10,000 headers, a 10 GB body cut short.
      "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Big: " + std::string(1 << 20, 'h') + "\r\n\r\n",
      "GET /" + std::string(64 << 10, 'u') + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n",
      [] {
        std::string many = "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n";
        for (int i = 0; i < 10000; ++i) many += "X-H: v\r\n";
        return many + "\r\n";
      }(),
      "POST /first-run HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 10737418240\r\n\r\n" + std::string(64 << 10, 'b'),
      // Shapes of request smuggling: two framings, or one a front end might read otherwise.
      "POST / HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 5\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n",
      "POST / HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: chunked\r\nContent-Length: 5\r\n\r\n0\r\n\r\n",
      "POST / HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 5\r\nContent-Length: 6\r\n\r\nhello!",
      "POST / HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: +5\r\n\r\nhello",
      "POST / HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 5, 5\r\n\r\nhello",
      "POST / HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 0x5\r\n\r\nhello",
      "POST / HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 18446744073709551616\r\n\r\n",
      "POST / HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: xchunked\r\n\r\n",
      "POST / HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding : chunked\r\n\r\n",
      "POST / HTTP/1.1\r\nHost: 127.0.0.1\r\nX: y\r\n Transfer-Encoding: chunked\r\n\r\n",
      "POST / HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding:\tchunked\r\n\r\n",
      "POST / HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 5\rX: y\r\n\r\nhello",
      std::string("POST / HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 5") + '\0' + "\r\n\r\nhello",
      "POST / HTTP/1.1\r\nHost: 127.0.0.1\r\nContent\tLength: 5\r\n\r\nhello",
      "GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\nGET /smuggled HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n",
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
  std::printf(
      "10,000 malformed, oversized and smuggling-shaped requests (%zu shapes): %d answered in %.1f s, the slowest "
      "after %.1f ms: %s\n",
      std::size(kinds), answered.load(), seconds, static_cast<double>(slowest_us.load()) / 1000.0,
      met ? "target met" : "TARGET MISSED");
  return met;
}

// --- The unprivileged account's loads (the child program) ---------------

// Whether the server has ended the connection: its close is seen even while
// bytes it sent before are still unread here.
bool ServerEnded(const TcpConnection& connection) {
  pollfd watch{connection.Fd(), POLLRDHUP, 0};
  return ::poll(&watch, 1, 0) == 1 && (watch.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0;
}

struct HeldClient {
  TcpConnection connection;
  Clock::time_point opened;
  Clock::time_point next_step;    // the next byte to read or send
  Clock::time_point reopen_at{};  // while closed
};

// Runs one load until its time is over, then prints what the server did
// with its clients. kind: "trickle-bodies", "trickle-readers" or
// "never-readers".
int RunLoad(const std::string& kind, int port, std::chrono::seconds duration) {
  const bool bodies = kind == "trickle-bodies";
  const bool readers = kind == "trickle-readers";
  if (!bodies && !readers && kind != "never-readers") return 2;
  const int count = bodies ? 300 : readers ? 16 : 100;
  const std::string opening = bodies
                                  ? "POST /api/set-view HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 100000\r\n\r\n{"
                                  : "GET /api/stream HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  const auto step = bodies ? 1s : 5s;
  // After the server closes one: at once, except the never-readers, who
  // wait 1 s.
  const auto reconnect = kind == "never-readers" ? 1s : 0s;
  std::vector<HeldClient> clients(static_cast<std::size_t>(count));
  long opened = 0, ended = 0, held = 0;  // held: ended after more than a second (not refused at once)
  double held_seconds = 0;
  const auto end = Clock::now() + duration;
  while (Clock::now() < end) {
    const auto round = Clock::now();
    for (HeldClient& client : clients) {
      const auto now = Clock::now();
      if (!client.connection.IsOpen()) {
        if (now < client.reopen_at) continue;
        client.connection = Connect(port);
        if (!client.connection.IsOpen()) continue;
        (void)client.connection.SendAll(opening, now + 1s);
        client.opened = now;
        client.next_step = now + step;
        ++opened;
        continue;
      }
      if (ServerEnded(client.connection)) {
        ++ended;
        const double seconds = std::chrono::duration<double>(now - client.opened).count();
        if (seconds > 1.0) {
          ++held;
          held_seconds += seconds;
        }
        client.connection = TcpConnection();
        client.reopen_at = now + reconnect;
        continue;
      }
      if (now < client.next_step) continue;
      client.next_step = now + step;
      if (bodies) {
        (void)client.connection.SendAll(" ", now + 100ms);
      } else if (readers) {
        char byte = 0;
        int error = 0;
        (void)client.connection.ReceiveAvailable(&byte, 1, &error);
      }
    }
    std::this_thread::sleep_until(round + 100ms);
  }
  std::printf(
      "  (uid %u: %ld connections opened, %ld ended by the server: %ld within a second (refused), %ld after %.1f s "
      "on average)\n",
      static_cast<unsigned>(::geteuid()), opened, ended, ended - held, held,
      held == 0 ? 0.0 : held_seconds / static_cast<double>(held));
  std::fflush(stdout);
  return 0;
}

// --- The benchmark's own account (root) -------------------------------------

constexpr std::uint32_t kNobody = 65534;

// This program again, as uid 65534, running one load.
std::optional<vantorix::platform::ChildProcess> StartLoad(const std::string& kind, int port,
                                                          std::chrono::seconds duration) {
  vantorix::platform::SpawnRequest request;
  request.executable = "/usr/bin/setpriv";
  const std::string id = std::to_string(kNobody);
  request.arguments = {"--reuid=" + id,
                       "--regid=" + id,
                       "--clear-groups",
                       fs::read_symlink("/proc/self/exe").string(),
                       "--load",
                       kind,
                       std::to_string(port),
                       std::to_string(duration.count())};
  request.environment = {"PATH=/usr/bin:/bin"};
  int error = 0;
  auto child = vantorix::platform::ChildProcess::Spawn(request, &error);
  if (!child) std::fprintf(stderr, "the load %s did not start: %d\n", kind.c_str(), error);
  return child;
}

// A fresh stream of the benchmark's own account: the seconds to its first
// event, or a negative figure when it was refused or none came within 10 s.
double FirstEvent(int port, const std::string& path, const std::string& first_event) {
  const auto start = Clock::now();
  TcpConnection fresh = Connect(port);
  if (!fresh.IsOpen() || fresh.SendAll("GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", start + 1s) != 0) {
    return -1;
  }
  std::string answer;
  char buffer[4096];
  const auto deadline = start + 10s;
  while (answer.find(first_event) == std::string::npos) {
    int error = 0;
    const long got = fresh.Receive(buffer, sizeof(buffer), deadline, &error);
    if (got > 0) answer.append(buffer, static_cast<std::size_t>(got));
    if (got <= 0 || (answer.size() >= 12 && !answer.starts_with("HTTP/1.1 200 "))) {
      std::printf("  fresh %s not served: %s\n", path.c_str(),
                  got < 0 && error == vantorix::platform::kSocketTimedOut ? "no first event within 10 s"
                  : answer.empty()                                        ? "closed without an answer"
                                   : answer.substr(0, answer.find('\r')).c_str());
      return -1;
    }
  }
  return std::chrono::duration<double>(Clock::now() - start).count();
}

struct StreamTries {
  std::vector<double> telemetry;  // seconds to the first event, < 0 refused
  std::vector<double> events;
};

// A fresh /api/stream and a fresh /api/update/events every 2 s, each closed
// once its first event came.
StreamTries TryStreams(int port, std::chrono::seconds duration) {
  StreamTries tries;
  const auto end = Clock::now() + duration;
  while (Clock::now() < end) {
    const auto round = Clock::now();
    tries.telemetry.push_back(FirstEvent(port, "/api/stream", "data: {\"type\":\"connected\"}\n\n"));
    tries.events.push_back(FirstEvent(port, "/api/update/events", "event: snapshot\n"));
    std::this_thread::sleep_until(round + 2s);
  }
  return tries;
}

bool ReportTries(const char* name, const std::vector<double>& tries) {
  const auto served = std::count_if(tries.begin(), tries.end(), [](double s) { return s >= 0 && s <= 5.0; });
  const double slowest = tries.empty() ? 0 : *std::max_element(tries.begin(), tries.end());
  const bool met = !tries.empty() && served == static_cast<long>(tries.size());
  std::printf("  fresh %s of root: %ld of %zu first events within 5 s, the slowest after %.3f s: %s\n", name,
              static_cast<long>(served), tries.size(), slowest, met ? "target met" : "TARGET MISSED");
  return met;
}

// One of the unprivileged account's loads, with the /health probe and, for
// the stream loads, the fresh streams of root.
bool UnderAccountLoad(vantorix::service::HttpServer& server, const char* name, const std::string& kind, bool streams) {
  const int port = server.GetListeningPort();
  constexpr auto kRun = 24s;
  std::optional<vantorix::platform::ChildProcess> load = StartLoad(kind, port, kRun + 4s);
  if (!load) return false;
  // The load in place before the first probe.
  const auto placed = Clock::now() + 10s;
  while (Clock::now() < placed) {
    if (streams ? server.StreamClientCount() >= 16 : server.WaitingRequests() >= 290) break;
    std::this_thread::sleep_for(50ms);
  }
  std::printf("%s: %zu streams and %zu waiting requests held when the probes began\n", name, server.StreamClientCount(),
              server.WaitingRequests());
  StreamTries tries;
  std::thread streamer;
  if (streams) streamer = std::thread([&] { tries = TryStreams(port, kRun); });
  const Probes probes = RunProbes(port, kRun);
  if (streamer.joinable()) streamer.join();
  (void)load->WaitForExit(30s);
  bool met = Report("  fresh /health of root", probes);
  if (streams) {
    met &= ReportTries("/api/stream", tries.telemetry);
    met &= ReportTries("/api/update/events", tries.events);
  }
  return met;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 5 && std::string_view(argv[1]) == "--load") {
    return RunLoad(argv[2], std::atoi(argv[3]), std::chrono::seconds(std::atoi(argv[4])));
  }
  // --accounts: only the runs of the unprivileged account.
  const bool all_runs = !(argc == 2 && std::string_view(argv[1]) == "--accounts");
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

  if (all_runs) {
    met &= Report("300 slowloris connections (a byte every 3 s)",
                  UnderHeldConnections(port, 300, "GET / HTTP/1.1\r\nX-Slow: ", "a", 3000ms));
    met &= Report("5,000 silent connections", UnderHeldConnections(port, 5000, "", "", 200ms));
  }

  // The collector's pace: a telemetry frame a second, the alert list every 5 s.
  std::atomic<bool> stop{false};
  std::thread broadcaster([&] {
    const std::string frame = "{\"pad\":\"" + std::string(1000, 'x') + "\"}";
    for (int tick = 0; !stop.load(); ++tick) {
      server.BroadcastTelemetry(frame);
      if (tick % 5 == 0) server.BroadcastEvent("alerts", R"({"alerts":[],"count":0})");
      std::this_thread::sleep_for(1s);
    }
  });
  met &= UnderAccountLoad(server, "300 connections of uid 65534 trickling their bodies (a byte a second)",
                          "trickle-bodies", false);
  met &= UnderAccountLoad(server, "16 /api/stream clients of uid 65534 each reading a byte every 5 s",
                          "trickle-readers", true);
  met &= UnderAccountLoad(server, "100 /api/stream clients of uid 65534 that never read, back 1 s after each close",
                          "never-readers", true);
  stop = true;
  broadcaster.join();
  if (all_runs) met &= MalformedLoad(port);

  server.Stop();
  std::error_code error;
  fs::remove_all(root, error);
  return met ? 0 : 1;
}
