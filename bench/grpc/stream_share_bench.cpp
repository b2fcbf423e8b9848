// One account holding the telemetry streams against another account's fresh
// one, on the running service.
//
//   stream_share_bench <service pid> [port]
//
// As uid 65534: 200 StreamTelemetry calls at 1 s over 25 connections (eight
// each, the per-connection cap) from a client that keeps every connection
// drained (it takes in every byte, acknowledges settings and pings, keeps
// the flow-control windows open) but never looks at a message, as a client
// library does whose caller never reads; a call that ends is opened again a
// second later. The connections are opened by a child that dropped to the
// account, so the kernel names it as their owner; this process (root)
// drives them. Meanwhile, every 5 s for 45 s, root opens a fresh
// StreamTelemetry over a new connection and times its first snapshot
// (target: within 5 s every time). Run it through bench/grpc/stream_share.sh,
// which starts the service for it.

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "support/connect_as.h"
#include "support/grpc_flood.h"
#include "support/raw_http2_client.h"

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using namespace vantorix::testing;

namespace {

constexpr std::uint32_t kHolderUid = 65534;
constexpr int kConnections = 25;
constexpr int kCallsPerConnection = 8;
constexpr std::uint32_t kIntervalMs = 1000;
constexpr auto kReopenAfter = 1s;
constexpr auto kRun = 45s;
constexpr auto kProbeEvery = 5s;
constexpr auto kTarget = 5s;
const std::string kStreamPath = "/vantorix.HardwareMonitorService/StreamTelemetry";

// The drained client: one thread polls every connection.
class DrainedHolder {
 public:
  explicit DrainedHolder(std::vector<vantorix::platform::UniqueFd> fds) {
    for (auto& fd : fds) {
      Connection c;
      c.client = RawHttp2Client::Adopt(fd.Release());
      connections_.push_back(std::move(c));
    }
  }
  ~DrainedHolder() { Stop(); }

  void Start() {
    const auto now = Clock::now();
    for (Connection& c : connections_) {
      c.client.SendPreface(0x7fffffffu);
      for (int i = 0; i < kCallsPerConnection; ++i) Open(c, now);
    }
    thread_ = std::thread([this] { Run(); });
  }
  void Stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }

  int Calls() const { return calls_.load(); }      // opened in all
  int Serving() const { return serving_.load(); }  // open and sent at least one snapshot
  int Refused() const { return refused_.load(); }  // ended before a snapshot
  int Ended() const { return ended_.load(); }      // ended by the server after snapshots
  int ConnectionsLost() const { return lost_.load(); }
  std::uint64_t Bytes() const { return bytes_.load(); }

 private:
  struct Connection {
    RawHttp2Client client;
    std::string in;
    std::uint32_t next_id = 1;
    std::map<std::uint32_t, bool> open;  // stream id -> a snapshot came
    std::vector<Clock::time_point> reopen_at;
    std::uint64_t unacknowledged = 0;  // DATA bytes since the last connection WINDOW_UPDATE
    bool going_away = false;
    bool closed = false;
  };

  static std::string Frame(std::uint8_t type, std::uint8_t flags, std::uint32_t stream, const std::string& payload) {
    std::string out;
    const auto length = static_cast<std::uint32_t>(payload.size());
    out.push_back(static_cast<char>(length >> 16));
    out.push_back(static_cast<char>(length >> 8));
    out.push_back(static_cast<char>(length));
    out.push_back(static_cast<char>(type));
    out.push_back(static_cast<char>(flags));
    for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<char>((stream >> shift) & 0xff));
    return out + payload;
  }
  static std::string U32(std::uint32_t v) {
    std::string out;
    for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<char>((v >> shift) & 0xff));
    return out;
  }

  void Open(Connection& c, Clock::time_point) {
    if (c.closed || c.going_away) return;
    const std::uint32_t id = c.next_id;
    c.next_id += 2;
    if (!c.client.OpenCall(id, kStreamPath, RawHttp2Client::StreamRequest(kIntervalMs))) return;
    c.open.emplace(id, false);
    ++calls_;
  }

  void End(Connection& c, std::uint32_t id, Clock::time_point now) {
    auto it = c.open.find(id);
    if (it == c.open.end()) return;
    if (it->second) {
      ++ended_;
      --serving_;
    } else {
      ++refused_;
    }
    c.open.erase(it);
    c.reopen_at.push_back(now + kReopenAfter);
  }

  void Handle(Connection& c, std::uint8_t type, std::uint8_t flags, std::uint32_t id, const std::string& payload,
              Clock::time_point now) {
    switch (type) {
      case 0x0: {  // DATA
        bytes_ += payload.size();
        c.unacknowledged += payload.size();
        auto it = c.open.find(id);
        if (it != c.open.end() && !it->second) {
          it->second = true;
          ++serving_;
        }
        // Windows of 2^31-1 last a long while; opened again past a GiB.
        if (c.unacknowledged > (1u << 30)) {
          c.client.SendRaw(Frame(0x8, 0, 0, U32(static_cast<std::uint32_t>(c.unacknowledged))) +
                           Frame(0x8, 0, id, U32(static_cast<std::uint32_t>(c.unacknowledged))));
          c.unacknowledged = 0;
        }
        if (flags & 0x1) End(c, id, now);
        break;
      }
      case 0x1:  // HEADERS: the trailers end the call
        if (flags & 0x1) End(c, id, now);
        break;
      case 0x3:  // RST_STREAM
        End(c, id, now);
        break;
      case 0x4:  // SETTINGS
        if (!(flags & 0x1)) c.client.SendRaw(Frame(0x4, 0x1, 0, ""));
        break;
      case 0x6:  // PING
        if (!(flags & 0x1)) c.client.SendRaw(Frame(0x6, 0x1, 0, payload));
        break;
      case 0x7:  // GOAWAY
        c.going_away = true;
        break;
      default:
        break;
    }
  }

  void Close(Connection& c, Clock::time_point now) {
    c.closed = true;
    ++lost_;
    std::vector<std::uint32_t> ids;
    for (const auto& [id, got] : c.open) ids.push_back(id);
    for (std::uint32_t id : ids) End(c, id, now);
    c.reopen_at.clear();
    c.client.Close();
  }

  void Run() {
    std::vector<char> buffer(1 << 16);
    while (!stop_) {
      std::vector<pollfd> polls;
      std::vector<Connection*> of;
      for (Connection& c : connections_) {
        if (c.closed) continue;
        polls.push_back({c.client.Fd(), POLLIN, 0});
        of.push_back(&c);
      }
      if (polls.empty()) break;
      ::poll(polls.data(), polls.size(), 100);
      const auto now = Clock::now();
      for (std::size_t i = 0; i < polls.size(); ++i) {
        Connection& c = *of[i];
        if (polls[i].revents != 0) {
          const ssize_t n = ::recv(c.client.Fd(), buffer.data(), buffer.size(), MSG_DONTWAIT);
          if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) {
            Close(c, now);
            continue;
          }
          if (n > 0) c.in.append(buffer.data(), static_cast<std::size_t>(n));
          std::size_t at = 0;
          while (c.in.size() - at >= 9) {
            const auto* h = reinterpret_cast<const unsigned char*>(c.in.data() + at);
            const std::size_t length = (std::size_t{h[0]} << 16) | (std::size_t{h[1]} << 8) | h[2];
            if (c.in.size() - at < 9 + length) break;
            const std::uint32_t id =
                ((std::uint32_t{h[5]} & 0x7f) << 24) | (std::uint32_t{h[6]} << 16) | (std::uint32_t{h[7]} << 8) | h[8];
            Handle(c, h[3], h[4], id, c.in.substr(at + 9, length), now);
            at += 9 + length;
          }
          c.in.erase(0, at);
        }
        // Calls that ended are opened again, as a holder that wants its
        // places back would.
        std::vector<Clock::time_point> later;
        for (const auto& due : c.reopen_at) {
          if (now >= due) {
            Open(c, now);
          } else {
            later.push_back(due);
          }
        }
        c.reopen_at.swap(later);
      }
    }
  }

  std::vector<Connection> connections_;
  std::thread thread_;
  std::atomic<bool> stop_{false};
  std::atomic<int> calls_{0};
  std::atomic<int> serving_{0};
  std::atomic<int> refused_{0};
  std::atomic<int> ended_{0};
  std::atomic<int> lost_{0};
  std::atomic<std::uint64_t> bytes_{0};
};

struct Probe {
  double at_s = 0;
  bool served = false;
  double first_ms = 0;
  std::string status;
};

// A fresh stream of root's over a new connection: the time from the call to
// its first snapshot.
Probe ProbeFreshStream(int port, Clock::time_point run_start) {
  Probe probe;
  const auto start = Clock::now();
  probe.at_s = std::chrono::duration<double>(start - run_start).count();
  auto stub = vantorix::HardwareMonitorService::NewStub(NewConnection(port));
  grpc::ClientContext context;
  context.set_deadline(std::chrono::system_clock::now() + 2 * kTarget);
  vantorix::StreamTelemetryRequest request;
  request.set_interval_ms(kIntervalMs);
  auto reader = stub->StreamTelemetry(&context, request);
  vantorix::TelemetrySnapshot snapshot;
  probe.served = reader->Read(&snapshot);
  probe.first_ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
  if (probe.served) context.TryCancel();  // a refused call has its status already
  const grpc::Status status = reader->Finish();
  probe.status =
      probe.served ? "first snapshot" : "status " + std::to_string(status.error_code()) + " " + status.error_message();
  return probe;
}

double SharePercent(const Footprint& from, const Footprint& to, std::chrono::duration<double> wall) {
  const double seconds = static_cast<double>(to.cpu_ticks - from.cpu_ticks) /
                         static_cast<double>(vantorix::platform::ClockTicksPerSecond());
  return 100.0 * seconds / wall.count();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: stream_share_bench <service pid> [port]\n");
    return 2;
  }
  if (::geteuid() != 0) {
    std::fprintf(stderr, "stream_share_bench runs as root: it opens the holder's connections as uid %u\n", kHolderUid);
    return 2;
  }
  const int pid = std::atoi(argv[1]);
  const int port = argc > 2 ? std::atoi(argv[2]) : 50051;

  std::vector<vantorix::platform::UniqueFd> fds = ConnectLoopbackAs(kHolderUid, port, kConnections);
  if (static_cast<int>(fds.size()) != kConnections) {
    std::fprintf(stderr, "could not open %d connections as uid %u\n", kConnections, kHolderUid);
    return 1;
  }
  DrainedHolder holder(std::move(fds));
  holder.Start();
  // Every call answered: served or refused.
  const auto opened = Clock::now();
  while (holder.Serving() + holder.Refused() < kConnections * kCallsPerConnection && Clock::now() - opened < 30s)
    std::this_thread::sleep_for(100ms);
  std::printf("uid %u: %d StreamTelemetry calls at %u ms over %d drained connections; %d served, %d refused\n",
              kHolderUid, holder.Calls(), kIntervalMs, kConnections, holder.Serving(), holder.Refused());

  const Footprint from = ReadFootprint(pid);
  const auto run_start = Clock::now();
  std::vector<Probe> probes;
  int least_serving = holder.Serving();
  for (auto next = run_start; next < run_start + kRun; next += kProbeEvery) {
    while (Clock::now() < next) {
      least_serving = std::min(least_serving, holder.Serving());
      std::this_thread::sleep_for(50ms);
    }
    probes.push_back(ProbeFreshStream(port, run_start));
  }
  while (Clock::now() < run_start + kRun) {
    least_serving = std::min(least_serving, holder.Serving());
    std::this_thread::sleep_for(50ms);
  }
  const auto wall = Clock::now() - run_start;
  const double share = SharePercent(from, ReadFootprint(pid), wall);

  std::vector<double> served_ms;
  for (const Probe& p : probes) {
    std::printf("  root's fresh stream at %5.1f s: %s after %.1f ms\n", p.at_s, p.status.c_str(), p.first_ms);
    if (p.served) served_ms.push_back(p.first_ms);
  }
  std::sort(served_ms.begin(), served_ms.end());
  const bool met = served_ms.size() == probes.size() && !served_ms.empty() &&
                   served_ms.back() <= std::chrono::duration<double, std::milli>(kTarget).count();
  std::printf(
      "root: %zu of %zu fresh streams served; first snapshot p50 %.1f ms, max %.1f ms (target: all within "
      "%lld s: %s)\n",
      served_ms.size(), probes.size(), Percentile(served_ms, 0.5), served_ms.empty() ? 0.0 : served_ms.back(),
      static_cast<long long>(kTarget.count()), met ? "met" : "NOT met");
  std::printf(
      "uid %u over the %.0f s: %d streams served at the end (%d at the least), %d ended by the service after "
      "snapshots, %d refused in all, %d calls opened in all, %d connections lost, %.1f MiB drained\n",
      kHolderUid, std::chrono::duration<double>(wall).count(), holder.Serving(), least_serving, holder.Ended(),
      holder.Refused(), holder.Calls(), holder.ConnectionsLost(), static_cast<double>(holder.Bytes()) / (1 << 20));
  std::printf("service processor share meanwhile: %.1f %% of one core\n", share);
  holder.Stop();
  return met ? 0 : 1;
}
