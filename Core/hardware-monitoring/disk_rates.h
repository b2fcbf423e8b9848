#pragma once
// A disk's activity over an interval, from two readings of its kernel
// counters (/proc/diskstats) and the time between them. One computation for
// the storage list and for the analysis engine's per-batch disk figures.

#include <cstdint>
#include <optional>

#include "Platform/proc_system.h"

namespace vantorix::hardware {

struct DiskRates {
  double read_mbps = 0;                 // MiB a second
  double write_mbps = 0;                // MiB a second
  double read_iops = 0;                 // completed reads a second
  double write_iops = 0;                // completed writes a second
  double read_latency_ms = 0;           // mean time of one completed read
  double write_latency_ms = 0;          // mean time of one completed write
  double average_response_time_ms = 0;  // mean time of one completed request
  double active_time_percent = 0;       // share of the interval with I/O in flight, 0..100
  // Mean number of requests in flight over the interval: the kernel's
  // queue-time integral divided by the interval.
  double average_queue_length = 0;
  std::uint64_t queue_length = 0;  // requests in flight at the later reading
};

// The rates between two readings of one device taken interval_ms apart.
// Empty when the interval is not positive, or when any counter went back
// between the readings (the device was reset, or a 32-bit time counter
// wrapped): the readings do not cover one stretch of the device's work, and
// any figure from them would be negative or absurdly large.
std::optional<DiskRates> ComputeDiskRates(const platform::DiskStat& before, const platform::DiskStat& after,
                                          std::int64_t interval_ms);

}  // namespace vantorix::hardware
