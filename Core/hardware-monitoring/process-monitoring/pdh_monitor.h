#pragma once
// PDHMonitor: one counter query over the system's activity counters, read from
// procfs (/proc/stat, /proc/meminfo, /proc/vmstat, /proc/diskstats, ...), and a
// process list. Rate counters need two collections, as performance counters do:
// the getters read the values formed by the last Collect and never collect.
//
// Counter mapping on Linux (a counter path without a source is not added and
// reads as 0, like a counter missing on the machine):
//   Page Faults/sec        vmstat pgfault          Cache Faults/sec   pgfault - pgmajfault
//   Page Reads/sec         vmstat pgmajfault       Page Writes/sec    vmstat pswpout
//   Standby Cache Core     meminfo Inactive(file)  Modified Page List meminfo Dirty + Writeback
//   Available MBytes       meminfo MemAvailable    Committed Bytes    meminfo Committed_AS
//   Commit Limit           meminfo CommitLimit     Pool Paged Bytes   meminfo SReclaimable
//   Pool Nonpaged Bytes    meminfo SUnreclaim      Handle Count       file-nr allocated
//   Thread Count           loadavg threads         Context Switches   /proc/stat ctxt
//   % Interrupt Time       irq ticks               % DPC Time         softirq ticks
//   % Privileged Time      system + irq + softirq ticks
//   System Calls/sec has no source on Linux.
// Disk counters are kept per fixed block device (sda, nvme0n1), not per drive letter.
//
// No lock of its own: each instance is used by one thread at a time.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace vantorix::hardware {

struct PdhMemoryMetrics {
  double page_faults_per_sec = 0.0;
  double cache_faults_per_sec = 0.0;
  double page_reads_per_sec = 0.0;
  double page_writes_per_sec = 0.0;
  double standby_cache_mb = 0.0;
  double modified_pages_mb = 0.0;
  double available_mb = 0.0;
  double committed_mb = 0.0;
  double commit_limit_mb = 0.0;
  double pool_paged_mb = 0.0;
  double pool_nonpaged_mb = 0.0;
};

struct PdhSystemMetrics {
  std::uint32_t handle_count = 0;
  std::uint32_t thread_count = 0;
  double context_switches_per_sec = 0.0;
  double system_calls_per_sec = 0.0;
  double interrupt_time_percent = 0.0;
  double dpc_time_percent = 0.0;
  double privileged_time_percent = 0.0;
};

struct PdhProcessInfo {
  std::uint32_t pid = 0;
  std::string name;
  std::string executable_path;
  double cpu_percent = 0.0;  // no source: always 0
  double working_set_mb = 0.0;
  std::uint32_t handle_count = 0;
  std::uint32_t thread_count = 0;
  double pagefile_mb = 0.0;
  std::uint32_t uptime_seconds = 0;
};

class PDHMonitor {
 public:
  // A new monitor with no query and no counters.
  static std::unique_ptr<PDHMonitor> Create();
  ~PDHMonitor();
  PDHMonitor(const PDHMonitor&) = delete;
  PDHMonitor& operator=(const PDHMonitor&) = delete;

  // Opens the query, adds the counters and primes the rate counters (two
  // collections 100 ms apart). False only when the query cannot be opened.
  bool Initialize();
  // Adds one counter by its path; false when the path has no source.
  bool AddCounter(const std::string& path);
  // True when the query is open and the counters could be collected.
  bool Collect();
  PdhMemoryMetrics GetMemoryMetrics() const;
  PdhSystemMetrics GetSystemMetrics() const;
  // Every process; sort key "cpu" or "memory", any other key keeps list order.
  std::vector<PdhProcessInfo> GetTopProcesses(int count, const std::string& sort_key) const;
  // The block devices whose disk counters were added by Initialize.
  std::vector<std::string> GetDiskInstances() const;
  // Closes the query; safe when already closed. Collect then returns false.
  void Close();

 private:
  PDHMonitor();
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace vantorix::hardware
