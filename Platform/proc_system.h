#pragma once
// System-wide counters from procfs below the system root: /proc/stat,
// /proc/meminfo, /proc/vmstat, /proc/diskstats, /proc/net/dev, /proc/uptime,
// /proc/loadavg and /proc/sys/fs/file-nr.
//
// Contract: parsers are pure functions over the file's text and never throw;
// the Read* functions read the file below SysPath() and give an empty optional
// when it cannot be read or parsed. Counters are cumulative as the kernel keeps
// them; rates come from two readings. Thread-safe.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vantorix::platform {

// One "cpu" line of /proc/stat, in clock ticks.
struct CpuTimes {
  std::uint64_t user = 0;
  std::uint64_t nice = 0;
  std::uint64_t system = 0;
  std::uint64_t idle = 0;
  std::uint64_t iowait = 0;
  std::uint64_t irq = 0;
  std::uint64_t softirq = 0;
  std::uint64_t steal = 0;
  std::uint64_t Total() const { return user + nice + system + idle + iowait + irq + softirq + steal; }
};

struct SystemStat {
  CpuTimes total;
  std::vector<CpuTimes> per_cpu;  // cpu0, cpu1, ... in index order
  std::uint64_t context_switches = 0;
  std::uint64_t interrupts = 0;
  std::uint64_t processes_created = 0;
  std::uint32_t procs_running = 0;
  std::uint32_t procs_blocked = 0;
};

// /proc/meminfo, kB lines converted to bytes (absent lines read as 0).
struct MemInfo {
  std::uint64_t mem_total_bytes = 0;
  std::uint64_t mem_free_bytes = 0;
  std::uint64_t mem_available_bytes = 0;
  bool has_mem_available = false;  // kernels before 3.14 lack the line
  std::uint64_t buffers_bytes = 0;
  std::uint64_t cached_bytes = 0;
  std::uint64_t active_file_bytes = 0;
  std::uint64_t inactive_file_bytes = 0;
  std::uint64_t dirty_bytes = 0;
  std::uint64_t writeback_bytes = 0;
  std::uint64_t committed_as_bytes = 0;
  std::uint64_t commit_limit_bytes = 0;
  std::uint64_t slab_reclaimable_bytes = 0;
  std::uint64_t slab_unreclaimable_bytes = 0;
  std::uint64_t kernel_stack_bytes = 0;
  std::uint64_t page_tables_bytes = 0;
  std::uint64_t swap_total_bytes = 0;
  std::uint64_t swap_free_bytes = 0;
};

// The page-fault and paging counters of /proc/vmstat.
struct VmStat {
  std::uint64_t page_faults = 0;        // pgfault: all faults
  std::uint64_t major_page_faults = 0;  // pgmajfault: faults that read from storage
  std::uint64_t pages_paged_in = 0;     // pgpgin, kB
  std::uint64_t pages_paged_out = 0;    // pgpgout, kB
  std::uint64_t pages_swapped_in = 0;   // pswpin
  std::uint64_t pages_swapped_out = 0;  // pswpout
};

// One line of /proc/diskstats.
struct DiskStat {
  std::uint32_t major = 0;
  std::uint32_t minor = 0;
  std::string device;  // kernel name: sda, nvme0n1, sda1
  std::uint64_t reads_completed = 0;
  std::uint64_t reads_merged = 0;
  std::uint64_t sectors_read = 0;  // 512-byte sectors
  std::uint64_t read_ms = 0;
  std::uint64_t writes_completed = 0;
  std::uint64_t writes_merged = 0;
  std::uint64_t sectors_written = 0;
  std::uint64_t write_ms = 0;
  std::uint64_t ios_in_progress = 0;
  std::uint64_t io_ms = 0;           // time the device had I/O in flight
  std::uint64_t weighted_io_ms = 0;  // queue length integrated over time
};

// One interface line of /proc/net/dev.
struct NetDevStat {
  std::string interface;
  std::uint64_t rx_bytes = 0;
  std::uint64_t rx_packets = 0;
  std::uint64_t rx_errors = 0;
  std::uint64_t rx_dropped = 0;
  std::uint64_t tx_bytes = 0;
  std::uint64_t tx_packets = 0;
  std::uint64_t tx_errors = 0;
  std::uint64_t tx_dropped = 0;
};

std::optional<SystemStat> ParseSystemStat(std::string_view text);
std::optional<MemInfo> ParseMemInfo(std::string_view text);
std::optional<VmStat> ParseVmStat(std::string_view text);
std::vector<DiskStat> ParseDiskStats(std::string_view text);
std::vector<NetDevStat> ParseNetDev(std::string_view text);
// /proc/uptime: seconds since boot.
std::optional<double> ParseUptime(std::string_view text);
// /proc/loadavg: the total number of threads (fourth field "running/total").
std::optional<std::uint32_t> ParseLoadAvgThreads(std::string_view text);
// /proc/sys/fs/file-nr: allocated file handles (first field).
std::optional<std::uint64_t> ParseFileNr(std::string_view text);

std::optional<SystemStat> ReadSystemStat();
std::optional<MemInfo> ReadMemInfo();
std::optional<VmStat> ReadVmStat();
std::optional<std::vector<DiskStat>> ReadDiskStats();
std::optional<std::vector<NetDevStat>> ReadNetDev();
std::optional<double> ReadUptimeSeconds();
std::optional<std::uint32_t> ReadThreadCount();
std::optional<std::uint64_t> ReadOpenFileCount();

// Whole disks of <root>/sys/block that are neither removable nor virtual
// (loop, ram, zram); sorted by name.
std::vector<std::string> ListFixedBlockDevices();

// Logical processors: the cpuN lines of /proc/stat, else the online count.
std::uint32_t LogicalProcessorCount();

// Whole content of a file below the system root; empty on failure.
std::optional<std::string> ReadSystemFile(std::string_view relative);

}  // namespace vantorix::platform
