#pragma once
// Cumulative I/O counters of each block device, in place of the Windows
// IOCTL_DISK_PERFORMANCE answer: SysPath("proc/diskstats"). Rates are made by
// the caller from two readings. Thread-safe; never throws.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace vantorix::platform {

struct DiskStatsCounters {
  std::uint64_t reads_completed = 0;
  std::uint64_t sectors_read = 0;      // 512-byte units, whatever the device's sector size
  std::uint64_t read_time_ms = 0;
  std::uint64_t writes_completed = 0;
  std::uint64_t sectors_written = 0;
  std::uint64_t write_time_ms = 0;
  std::uint64_t in_flight = 0;         // requests in progress now
  std::uint64_t io_time_ms = 0;        // time the device was busy
};

// Device name -> counters; malformed lines are skipped.
std::map<std::string, DiskStatsCounters> ParseDiskStats(std::string_view text);

// The counters of one device; nullopt when the file or the device is missing.
std::optional<DiskStatsCounters> ReadDiskStats(std::string_view device_name);

}  // namespace vantorix::platform
