/*
 * Turns two snapshots of a disk's cumulative kernel counters into rates by subtracting the earlier
 * from the later. The checks must come first, because the subtractions are unsigned and a counter
 * that went back would wrap to a huge number.
 */
#include "Core/hardware-monitoring/disk_rates.h"

#include <algorithm>
#include <array>

namespace vantorix::hardware {

std::optional<DiskRates> ComputeDiskRates(const platform::DiskStat& before, const platform::DiskStat& after,
                                          std::int64_t interval_ms) {
  if (interval_ms <= 0) return std::nullopt;
  // ios_in_progress is left out of this list because it is a level, not a running total, and may
  // fall between readings.
  const auto counters = [](const platform::DiskStat& s) {
    return std::array<std::uint64_t, 8>{s.reads_completed, s.sectors_read, s.read_ms, s.writes_completed,
                                        s.sectors_written, s.write_ms,     s.io_ms,   s.weighted_io_ms};
  };
  const auto old_counters = counters(before);
  const auto new_counters = counters(after);
  for (std::size_t i = 0; i < old_counters.size(); ++i) {
    if (new_counters[i] < old_counters[i]) return std::nullopt;
  }
  const double ms = static_cast<double>(interval_ms);
  const double s = ms / 1000.0;
  constexpr double kMiB = 1024.0 * 1024.0;
  const auto reads = static_cast<double>(after.reads_completed - before.reads_completed);
  const auto writes = static_cast<double>(after.writes_completed - before.writes_completed);
  const auto read_ms = static_cast<double>(after.read_ms - before.read_ms);
  const auto write_ms = static_cast<double>(after.write_ms - before.write_ms);
  DiskRates rates;
  // The kernel counts sectors in 512-byte units whatever the disk's own sector size. For example,
  // 20480 sectors over 2000 ms are 10 MiB in 2 s, so 5.
  rates.read_mbps = static_cast<double>(after.sectors_read - before.sectors_read) * 512.0 / kMiB / s;
  rates.write_mbps = static_cast<double>(after.sectors_written - before.sectors_written) * 512.0 / kMiB / s;
  rates.read_iops = reads / s;
  rates.write_iops = writes / s;
  // With no completed reads the latency is 0, which avoids dividing by zero.
  rates.read_latency_ms = reads == 0 ? 0 : read_ms / reads;
  rates.write_latency_ms = writes == 0 ? 0 : write_ms / writes;
  rates.average_response_time_ms = reads + writes == 0 ? 0 : (read_ms + write_ms) / (reads + writes);
  // The kernel counts busy time in whole ticks; a reading taken a moment
  // late can show a little more busy time than the interval.
  rates.active_time_percent = std::min(static_cast<double>(after.io_ms - before.io_ms) / ms * 100.0, 100.0);
  // 3000 ms of weighted time over a 2000 ms interval gives 1.5 requests in flight.
  rates.average_queue_length = static_cast<double>(after.weighted_io_ms - before.weighted_io_ms) / ms;
  rates.queue_length = after.ios_in_progress;
  return rates;
}

}  // namespace vantorix::hardware
