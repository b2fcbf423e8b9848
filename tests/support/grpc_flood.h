#pragma once
// Drives a running gRPC service the way a hostile local process would, and
// watches what that costs it: raw HTTP/2 clients that open telemetry streams
// and never read, connection attempts held open without a word, random bytes
// to every method and in place of the protocol; meanwhile a probe makes a new
// connection for every HealthCheck. Shared by the end-to-end test and the
// benchmark.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <grpcpp/grpcpp.h>

#include "Platform/proc_process.h"
#include "Platform/socket_diag.h"
#include "proto/hardware_service.grpc.pb.h"
#include "support/raw_http2_client.h"
#include "support/wait_until.h"

namespace vantorix::testing {

inline constexpr const char* kGrpcMethods[] = {
    "StreamTelemetry",     "GetHardwareInventory", "GetHistoricalTelemetry", "HealthCheck",
    "GetCpuProcesses",     "GetMemoryProcesses",   "GetGpuProcesses",        "GetDiskProcesses",
    "GetNetworkProcesses", "SetActiveView",        "GetDecisionRecords",
};

inline std::string MethodPath(const char* method) { return std::string("/vantorix.HardwareMonitorService/") + method; }

struct Footprint {
  std::uint32_t threads = 0;
  std::uint64_t rss_bytes = 0;
  std::uint64_t rss_anon_bytes = 0;  // of it, the heap and stacks: what a flood could leave behind
  std::uint64_t cpu_ticks = 0;       // user and system
};

inline Footprint ReadFootprint(int pid) {
  Footprint footprint;
  auto process = platform::ProcessHandle::Open(static_cast<std::uint32_t>(pid));
  if (!process) return footprint;
  if (auto status = process->ReadStatus()) {
    footprint.threads = status->threads;
    footprint.rss_bytes = status->vm_rss_bytes;
    footprint.rss_anon_bytes = status->rss_anon_bytes;
  }
  if (auto stat = process->ReadStat()) footprint.cpu_ticks = stat->utime_ticks + stat->stime_ticks;
  return footprint;
}

// How many threads of the process carry each name.
inline std::map<std::string, int> ThreadNameCounts(int pid) {
  std::map<std::string, int> counts;
  std::error_code ec;
  for (const auto& task : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
    std::ifstream comm(task.path() / "comm");
    std::string name;
    std::getline(comm, name);
    ++counts[name];
  }
  return counts;
}

inline std::string DescribeThreads(const std::map<std::string, int>& counts) {
  std::string text;
  for (const auto& [name, count] : counts) text += name + " x" + std::to_string(count) + "; ";
  return text;
}

// Server-side connections on the port in the established state.
inline std::size_t EstablishedConnections(int port) {
  std::size_t count = 0;
  for (const char* table : {"tcp", "tcp6"}) {
    if (auto rows = platform::ReadSocketTable(table)) {
      for (const auto& row : *rows) count += (row.local_port == port && row.state == 1) ? 1 : 0;
    }
  }
  return count;
}

// A channel that shares its connection with no other channel.
inline std::shared_ptr<grpc::Channel> NewConnection(int port) {
  grpc::ChannelArguments args;
  args.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);
  return grpc::CreateCustomChannel("127.0.0.1:" + std::to_string(port), grpc::InsecureChannelCredentials(), args);
}

// How long a probe's HealthCheck may take before it counts as refused.
inline constexpr std::chrono::seconds kHealthProbeDeadline{2};

// HealthCheck over a new connection every interval; the time from making
// the connection to the answer is recorded.
class HealthProbe {
 public:
  HealthProbe(int port, std::chrono::milliseconds interval) : port_(port), interval_(interval) {}
  ~HealthProbe() { Stop(); }

  void Start() {
    started_ = std::chrono::steady_clock::now();
    thread_ = std::thread([this] {
      std::unique_lock<std::mutex> lock(mu_);
      while (!stop_) {
        lock.unlock();
        const auto start = std::chrono::steady_clock::now();
        auto stub = vantorix::HardwareMonitorService::NewStub(NewConnection(port_));
        grpc::ClientContext context;
        context.set_deadline(std::chrono::system_clock::now() + kHealthProbeDeadline);
        vantorix::HealthCheckResponse response;
        const grpc::Status status = stub->HealthCheck(&context, vantorix::HealthCheckRequest(), &response);
        const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
        lock.lock();
        const double at = std::chrono::duration<double>(start - started_).count();
        if (status.ok()) {
          latencies_ms_.push_back(ms);
          slowest_.emplace_back(ms, at);
          std::sort(slowest_.rbegin(), slowest_.rend());
          if (slowest_.size() > 5) slowest_.pop_back();
        } else {
          char when[32];
          std::snprintf(when, sizeof(when), "%.1f s into the run", at);
          failures_.push_back(std::to_string(static_cast<int>(ms)) + " ms, " + when + ": status " +
                              std::to_string(status.error_code()) + " " + status.error_message());
        }
        wake_.wait_for(lock, interval_, [this] { return stop_; });  // pacing, not synchronisation
      }
    });
  }
  void Stop() {
    {
      std::lock_guard<std::mutex> lock(mu_);
      stop_ = true;
    }
    wake_.notify_all();
    if (thread_.joinable()) thread_.join();
  }

  // Answered latencies, sorted.
  std::vector<double> Latencies() {
    std::lock_guard<std::mutex> lock(mu_);
    std::vector<double> sorted = latencies_ms_;
    std::sort(sorted.begin(), sorted.end());
    return sorted;
  }
  // The five slowest answers: milliseconds, and seconds after Start.
  std::vector<std::pair<double, double>> Slowest() {
    std::lock_guard<std::mutex> lock(mu_);
    return slowest_;
  }
  // One line per failed probe: how long it took and its status.
  std::vector<std::string> Failures() {
    std::lock_guard<std::mutex> lock(mu_);
    return failures_;
  }

 private:
  int port_;
  std::chrono::milliseconds interval_;
  std::mutex mu_;
  std::condition_variable wake_;
  bool stop_ = false;
  std::chrono::steady_clock::time_point started_{};
  std::vector<double> latencies_ms_;
  std::vector<std::pair<double, double>> slowest_;
  std::vector<std::string> failures_;
  std::thread thread_;
};

inline double Percentile(const std::vector<double>& sorted, double share) {
  if (sorted.empty()) return 0;
  const auto at = static_cast<std::size_t>(share * static_cast<double>(sorted.size() - 1));
  return sorted[std::min(at, sorted.size() - 1)];
}

inline bool HealthCheckAnswers(int port) {
  auto stub = vantorix::HardwareMonitorService::NewStub(NewConnection(port));
  grpc::ClientContext context;
  context.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(2));
  vantorix::HealthCheckResponse response;
  return stub->HealthCheck(&context, vantorix::HealthCheckRequest(), &response).ok();
}

// The hostile clients. Each kind is opened by one call; Close* lets go of
// the clients that leave, the stalled readers stay until ReleaseStalled.
class HostileFlood {
 public:
  explicit HostileFlood(int port, std::uint32_t seed = 47) : port_(port), random_(seed) {}

  // Connections that open telemetry streams at the shortest interval and
  // never read: half with the default window (the server stalls on flow
  // control), half with the largest (it fills the TCP buffers). Every tenth
  // opens sixteen streams on its one connection.
  void OpenStalledStreams(int connections) {
    for (int i = 0; i < connections; ++i) {
      RawHttp2Client client = RawHttp2Client::Connect(port_, 4096);
      if (!client.IsOpen()) continue;
      client.SendPreface(i % 2 == 0 ? 65535 : 0x7fffffffu);
      const int streams = i % 10 == 0 ? 16 : 1;
      for (int s = 0; s < streams; ++s) {
        client.OpenCall(1 + 2 * static_cast<std::uint32_t>(s), MethodPath("StreamTelemetry"),
                        RawHttp2Client::StreamRequest(250));
      }
      stalled_.push_back(std::move(client));
    }
  }

  // TCP connections that never send a byte.
  void HoldSilentConnections(int count) {
    for (int i = 0; i < count; ++i) {
      RawHttp2Client client = RawHttp2Client::Connect(port_);
      if (client.IsOpen()) leaving_.push_back(std::move(client));
    }
  }

  // Every method with random request bytes (a valid frame around them), and
  // connections that send random bytes where the protocol should be.
  void SendRandomBytes(int rounds) {
    for (int round = 0; round < rounds; ++round) {
      for (const char* method : kGrpcMethods) {
        RawHttp2Client client = RawHttp2Client::Connect(port_);
        if (!client.IsOpen()) continue;
        client.SendPreface();
        for (std::uint32_t s = 1; s <= 5; s += 2) {
          client.OpenCall(s, MethodPath(method), RawHttp2Client::RandomBytes(random_, random_() % 2048));
        }
        leaving_.push_back(std::move(client));
      }
      RawHttp2Client garbage = RawHttp2Client::Connect(port_);
      if (garbage.IsOpen()) {
        garbage.SendRaw(RawHttp2Client::RandomBytes(random_, 1 + random_() % 4096));
        leaving_.push_back(std::move(garbage));
      }
      RawHttp2Client frames = RawHttp2Client::Connect(port_);
      if (frames.IsOpen()) {
        frames.SendPreface();
        frames.SendRaw(RawHttp2Client::RandomBytes(random_, 1 + random_() % 4096));
        leaving_.push_back(std::move(frames));
      }
    }
  }

  void CloseLeaving() { leaving_.clear(); }
  void ReleaseStalled() { stalled_.clear(); }
  std::size_t StalledConnections() const { return stalled_.size(); }
  std::size_t LeavingConnections() const { return leaving_.size(); }
  // Stalled clients whose connection the server has ended.
  std::size_t StalledClosedByServer() const {
    std::size_t closed = 0;
    for (const auto& client : stalled_) closed += client.ClosedByServer(std::chrono::milliseconds(0)) ? 1 : 0;
    return closed;
  }

 private:
  int port_;
  std::mt19937 random_;
  std::vector<RawHttp2Client> stalled_;
  std::vector<RawHttp2Client> leaving_;
};

// The flood of the hostile-clients test and benchmark: 200 connections of
// stalled streams and 2,000 silent ones held, then random bytes to every
// method ten rounds a second for ten seconds, while the service's threads and
// memory are followed. `once_held` runs when the held connections are open:
// a client that connects in the same instant as the 200 streams is one of
// the connections the gate may close to keep its cap on served ones (it
// cannot yet tell them apart), while one that comes once the flood holds the
// door must always get in. Returns the peak (from `start` on) and when the
// streams were opened.
struct FloodRun {
  std::chrono::steady_clock::time_point opened;
  Footprint peak;
};
inline FloodRun RunHostileFlood(HostileFlood& flood, int pid, const Footprint& start,
                                const std::function<void()>& once_held = {}) {
  using namespace std::chrono_literals;
  FloodRun run{std::chrono::steady_clock::now(), start};
  flood.OpenStalledStreams(200);
  flood.HoldSilentConnections(2000);
  if (once_held) once_held();
  while (std::chrono::steady_clock::now() - run.opened < 10s) {
    flood.SendRandomBytes(1);
    const Footprint now = ReadFootprint(pid);
    run.peak.threads = std::max(run.peak.threads, now.threads);
    run.peak.rss_bytes = std::max(run.peak.rss_bytes, now.rss_bytes);
    std::this_thread::sleep_for(100ms);  // load pacing, not a wait for the service
  }
  return run;
}

// One burst of what a busy desktop client does: 32 streams opened, read and
// ended together, a round of bad bytes, a few calls.
inline void DesktopBurst(int port) {
  using namespace std::chrono_literals;
  std::vector<std::shared_ptr<grpc::Channel>> channels;
  for (int i = 0; i < 4; ++i) channels.push_back(NewConnection(port));
  std::vector<std::unique_ptr<grpc::ClientContext>> contexts;
  std::vector<std::unique_ptr<grpc::ClientReader<vantorix::TelemetrySnapshot>>> readers;
  std::vector<std::unique_ptr<vantorix::HardwareMonitorService::Stub>> stubs;
  for (int i = 0; i < 32; ++i) {
    stubs.push_back(vantorix::HardwareMonitorService::NewStub(channels[i % channels.size()]));
    contexts.push_back(std::make_unique<grpc::ClientContext>());
    contexts.back()->set_deadline(std::chrono::system_clock::now() + 20s);
    vantorix::StreamTelemetryRequest request;
    request.set_interval_ms(250);
    readers.push_back(stubs.back()->StreamTelemetry(contexts.back().get(), request));
  }
  vantorix::TelemetrySnapshot snapshot;
  for (int round = 0; round < 4; ++round) {
    for (auto& reader : readers) reader->Read(&snapshot);
  }
  for (auto& context : contexts) context->TryCancel();
  for (auto& reader : readers) reader->Finish();
  HostileFlood bad_bytes(port, 1);
  bad_bytes.SendRandomBytes(20);
  bad_bytes.CloseLeaving();
  for (int i = 0; i < 10; ++i) HealthCheckAnswers(port);
}

// The footprint once the resident size has stopped moving: within 1 % of
// the sample taken ten seconds before (three minutes at most).
inline Footprint SteadyFootprint(int pid) {
  using namespace std::chrono_literals;
  Footprint last = ReadFootprint(pid);
  auto last_at = std::chrono::steady_clock::now();
  WaitUntil(
      [&] {
        if (std::chrono::steady_clock::now() - last_at < 10s) return false;
        const Footprint now = ReadFootprint(pid);
        const bool steady = now.rss_bytes * 100 <= last.rss_bytes * 101 && last.rss_bytes * 100 <= now.rss_bytes * 101;
        last = now;
        last_at = std::chrono::steady_clock::now();
        return steady;
      },
      180s, 1s);
  return last;
}

// The footprint to compare a flood's aftermath with, taken once the service
// has settled: gRPC 1.51 grows its executor, on bursts of ended calls, up to
// twice the processor count and keeps those threads for the life of the
// process (bursts repeat until the count no longer moves), and the service's
// own resident size grows over its first minute (caches, the software
// inventory). What is then measured is what the flood itself leaves behind.
inline Footprint SettledFootprint(int pid, int port) {
  using namespace std::chrono_literals;
  std::uint32_t threads = 0;
  for (int burst = 0; burst < 8; ++burst) {
    DesktopBurst(port);
    WaitUntil([port] { return EstablishedConnections(port) == 0; }, 20s);
    const std::uint32_t now = ReadFootprint(pid).threads;
    if (now == threads) break;
    threads = now;
  }
  return SteadyFootprint(pid);
}

}  // namespace vantorix::testing
