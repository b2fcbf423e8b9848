#pragma once
// ProcessInfo: one process of a process view, a plain value record copied freely.
// Every process list the system serves is a prefix of one of ProcessMonitor's views.

#include <cstdint>
#include <string>

namespace vantorix::hardware {

// The System process (the kernel's own work); process views leave it out
// with the idle pseudo process.
inline constexpr std::uint32_t kSystemPid = 4;

struct ProcessInfo {
  // 0 is the idle pseudo process, 4294967295 the interrupts pseudo process.
  std::uint32_t pid = 0;
  std::string name;             // valid UTF-8; "System Idle Process" for pid 0
  std::string executable_path;  // valid UTF-8; empty for pid 0 and kernel threads
  double cpu_percent = 0.0;     // share of the whole machine's processor time, 0..100
  // Share of the whole machine's processor time, 0..100, taken during the
  // last sample by children this process reaped that the list never saw
  // (born and gone between two readings): the rise of its reaped-children
  // time less what its listed children that ended had already shown.
  double children_cpu_percent = 0.0;
  std::uint64_t memory_mb = 0;               // working set (resident set), MiB
  std::uint64_t private_memory_mb = 0;       // private bytes, MiB
  std::uint64_t private_working_set_mb = 0;  // resident private memory, MiB
  double memory_percent = 0.0;               // memory_mb / physical memory MiB x 100
  double gpu_percent = 0.0;                  // busiest graphics engine, percent
  double gpu_memory_mb = 0.0;                // dedicated graphics memory, MiB
  double gpu_memory_percent = 0.0;
  double gpu_memory_committed_mb = 0.0;  // dedicated plus shared graphics memory, MiB
  std::string gpu_engine;                // busiest engine and running time text
  std::string gpu_data_source;           // always "PDH"
  // Bytes fetched from and sent to storage per second over the monitor's
  // last window (5 s), and their sum.
  double disk_read_bytes_per_sec = 0.0;
  double disk_write_bytes_per_sec = 0.0;
  double disk_io_bytes_per_sec = 0.0;
  double network_recv_bytes_per_sec = 0.0;
  double network_send_bytes_per_sec = 0.0;
  double network_io_bytes_per_sec = 0.0;  // receive rate plus send rate
  std::uint64_t network_total_recv_bytes = 0;
  std::uint64_t network_total_send_bytes = 0;
  std::uint32_t connections_count = 0;
  std::uint32_t uptime_seconds = 0;
  std::string security_status;  // "SAFE", "CHECKING" or "SUSPICIOUS"
  std::string security_reason;  // empty when none
  std::string parent_name;      // "Unknown" when the parent is not listed; empty for parent pid 0
  std::string state;            // copy of security_status
};

inline constexpr std::uint32_t kIdleProcessPid = 0;
inline constexpr std::uint32_t kInterruptsProcessPid = 4294967295u;

}  // namespace vantorix::hardware
