#pragma once
// NetworkProcessMonitor: bytes sent and received, rates and open endpoints per
// process.
//
// Byte counts come from the kernel's socket diagnostics (netlink sock_diag:
// bytes sent and received of every TCP socket, IPv4 and IPv6), sampled
// by the traffic thread when the service runs with administrator rights and
// attributed to processes through the socket inodes of /proc/<pid>/fd. The
// traffic thread follows the sockets it knows with exact lookups and dumps
// every socket only to find new ones (see SampleSockets). Endpoint counts come
// from the TCP sockets processes hold (sock_diag, else /proc/net/tcp and tcp6)
// and /proc/net/{udp,udp6}, read by the poll thread, which also turns the byte
// counters into rates once per poll interval.
//
// Threads wait on a condition variable, so destruction returns at once. A
// record whose process has exited (or whose pid now belongs to a new process)
// is dropped at the next poll.
//
// Thread safety: every public member may be called from any thread.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "Core/hardware-monitoring/process-monitoring/socket_owner_cache.h"
#include "Platform/socket_diag.h"

namespace vantorix::hardware {

// The public copy of one process's figures.
struct ProcessNetworkStats {
  std::uint32_t pid = 0;
  std::string name;
  double recv_bytes_per_sec = 0.0;
  double send_bytes_per_sec = 0.0;
  std::uint64_t total_recv_bytes = 0;
  std::uint64_t total_send_bytes = 0;
  std::uint32_t connections = 0;
  std::int64_t last_update_ns = 0;  // steady clock; 0 until the first rate computation
};

struct NetworkProcessMonitorOptions {
  // Poll interval; unset: PROCESS_POLL_MS x 5 clamped to 5000..60000 ms.
  std::optional<std::uint32_t> poll_interval_ms;
  // Traffic sampling interval of the socket diagnostics.
  std::uint32_t traffic_interval_ms = 1000;
  // Unset: the service configuration's administrator flag and the effective user.
  std::optional<bool> administrator;
};

// PROCESS_POLL_MS x 5, clamped to 5000..60000 ms.
std::uint32_t NetworkPollIntervalMs(std::uint32_t process_poll_ms);

// How the traffic thread has sampled so far: full dumps (discovery) and
// rounds of exact lookups of known sockets.
struct TrafficSampleCounts {
  std::uint64_t dumps = 0;
  std::uint64_t exact_lookups = 0;
};

class NetworkProcessMonitor {
 public:
  NetworkProcessMonitor();
  explicit NetworkProcessMonitor(NetworkProcessMonitorOptions options);
  ~NetworkProcessMonitor();
  NetworkProcessMonitor(const NetworkProcessMonitor&) = delete;
  NetworkProcessMonitor& operator=(const NetworkProcessMonitor&) = delete;

  // Starts the threads; true, also when already running.
  bool Start();
  // Copy of one process's figures; pid 0, empty name and zeros when untracked.
  ProcessNetworkStats GetStatsForPid(std::uint32_t pid) const;
  // Records with any activity, busiest first, at most count.
  std::vector<ProcessNetworkStats> GetProcessNetworkStats(std::size_t count) const;
  TrafficSampleCounts GetTrafficSampleCounts() const;
  // Traffic samples taken (the first is the baseline: bytes of sockets that
  // existed then are not counted) and connection polls completed so far.
  std::uint64_t TrafficSamples() const { return traffic_samples_.load(); }
  std::uint64_t CompletedPolls() const { return completed_polls_.load(); }

 private:
  struct Record {
    ProcessNetworkStats stats;
    std::uint64_t start_time_ticks = 0;  // identity of the process
    std::uint64_t bytes_sent = 0;
    std::uint64_t bytes_received = 0;
    std::int64_t rate_base_ns = 0;
  };
  struct SocketCounters {
    std::uint64_t bytes_sent = 0;
    std::uint64_t bytes_received = 0;
    std::uint32_t pid = 0;
    bool seen = false;  // present in the latest sample
  };

  // Identity and name of a process, looked up without any lock held.
  struct Owner {
    std::uint32_t pid = 0;
    std::uint64_t start_time_ticks = 0;
    std::string name;
  };

  void TrafficLoop();
  // One traffic sample of every TCP socket processes hold, listeners left
  // out; false when the kernel could not be asked.
  bool SampleSockets(platform::SocketDiag& diag, std::vector<platform::TcpSocketTraffic>& sockets);
  void PollLoop();
  void SampleTraffic();
  void RefreshConnectionTables();
  // Inodes of every TCP and UDP socket of both families (0: held by no process).
  std::vector<std::uint64_t> ListSocketInodes();
  void ComputeRates(std::int64_t now_ns);
  void DropExitedProcesses();
  // Waits up to ms; false when a stop was requested.
  bool WaitFor(std::uint32_t ms);
  // table_mutex_ held; the owner was looked up before the lock was taken.
  Record& FindOrCreate(const Owner& owner, std::int64_t now_ns);
  static Owner LookUpOwner(std::uint32_t pid);
  static std::string GetProcessName(std::uint32_t pid);
  static std::int64_t NowNs();

  NetworkProcessMonitorOptions options_;
  std::thread traffic_thread_;
  std::thread poll_thread_;
  std::atomic<bool> running_{false};
  std::atomic<bool> stop_requested_{false};
  std::atomic<std::uint64_t> traffic_samples_{0};
  std::atomic<std::uint64_t> completed_polls_{0};
  std::mutex wait_mutex_;  // guards nothing but the wake-up of both threads
  std::condition_variable wake_;

  mutable std::mutex table_mutex_;  // guards records_ and sockets_
  std::map<std::uint32_t, Record> records_;
  std::unordered_map<std::uint64_t, SocketCounters> sockets_;  // by socket inode
  bool traffic_baseline_taken_ = false;                        // table_mutex_
  // Socket holders, one cache per thread: placing sockets reads every
  // descriptor link of every process, so each thread does it again only when
  // a new socket appears, a holder has gone, or once a minute.
  static constexpr std::int64_t kOwnerScanMaxAgeNs = 60'000'000'000;
  SocketOwnerCache traffic_owners_{kOwnerScanMaxAgeNs};  // the traffic thread's own
  SocketOwnerCache poll_owners_{kOwnerScanMaxAgeNs};     // the poll thread's own
  std::optional<platform::SocketDiag> poll_diag_;        // the poll thread's own
  // The traffic thread's own: the sockets of the latest sample (looked up
  // again next time), the kernel's socket counts then, whether a known
  // socket was missing from it, and the samples since the last dump.
  static constexpr int kDiscoveryEverySamples = 30;
  std::vector<platform::TcpSocketTraffic> traffic_known_;
  std::optional<platform::TcpSocketCounts> traffic_counts_;
  bool traffic_socket_gone_ = false;
  int samples_since_discovery_ = 0;
  std::atomic<std::uint64_t> discovery_samples_{0};
  std::atomic<std::uint64_t> exact_samples_{0};
};

}  // namespace vantorix::hardware
