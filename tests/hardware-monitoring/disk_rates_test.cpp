// The arithmetic of a disk's rates between two counter readings.

#include "Core/hardware-monitoring/disk_rates.h"

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace vantorix::hardware {
namespace {

// reads, sectors read, read ms, writes, sectors written, write ms, in flight,
// busy ms, weighted ms
platform::DiskStat Stat(std::uint64_t reads, std::uint64_t sectors_read, std::uint64_t read_ms, std::uint64_t writes,
                        std::uint64_t sectors_written, std::uint64_t write_ms, std::uint64_t in_flight,
                        std::uint64_t io_ms, std::uint64_t weighted_ms) {
  platform::DiskStat s;
  // The helper gives each reading the same device name, so the cases below differ in their
  // counters and not in the disk they describe.
  s.device = "sda";
  s.reads_completed = reads;
  s.sectors_read = sectors_read;
  s.read_ms = read_ms;
  s.writes_completed = writes;
  s.sectors_written = sectors_written;
  s.write_ms = write_ms;
  s.ios_in_progress = in_flight;
  s.io_ms = io_ms;
  s.weighted_io_ms = weighted_ms;
  return s;
}

TEST(DiskRates, FiguresOverTheInterval) {
  // 5 s: 10 MiB read in 500 reads taking 1000 ms, 5 MiB written in 250
  // writes taking 2000 ms, busy 4000 ms, 3500 ms of queue time, 2 in flight.
  const platform::DiskStat before = Stat(1000, 80000, 3000, 400, 20000, 900, 0, 60000, 90000);
  // The sums keep the growth visible: 20480 sectors of 512 bytes are 10 MiB, and 10240 are 5 MiB.
  const platform::DiskStat after = Stat(1500, 80000 + 20480, 4000, 650, 20000 + 10240, 2900, 2, 64000, 93500);
  const std::optional<DiskRates> r = ComputeDiskRates(before, after, 5000);
  ASSERT_TRUE(r);
  // 10 MiB over 5 s gives 2.0, so the rate counts in units of 1024 * 1024 bytes; decimal megabytes
  // would give about 2.1.
  EXPECT_DOUBLE_EQ(r->read_mbps, 2.0);
  EXPECT_DOUBLE_EQ(r->write_mbps, 1.0);
  EXPECT_DOUBLE_EQ(r->read_iops, 100);
  EXPECT_DOUBLE_EQ(r->write_iops, 50);
  // Latency is the growth in time divided by the requests completed: 1000 / 500 = 2 for reads and
  // 2000 / 250 = 8 for writes.
  EXPECT_DOUBLE_EQ(r->read_latency_ms, 2);
  EXPECT_DOUBLE_EQ(r->write_latency_ms, 8);
  // Both directions are pooled before dividing, so this is 4 and not 5, the plain mean of 2 and 8.
  EXPECT_DOUBLE_EQ(r->average_response_time_ms, 3000.0 / 750.0);
  EXPECT_DOUBLE_EQ(r->active_time_percent, 80);
  // Queue time over wall time, 3500 / 5000; the count in flight on the next line is a momentary
  // figure taken from the later reading.
  EXPECT_DOUBLE_EQ(r->average_queue_length, 0.7);
  EXPECT_EQ(r->queue_length, 2u);
}

TEST(DiskRates, IdleIntervalIsCalmNotUndefined) {
  const platform::DiskStat s = Stat(10, 10, 10, 10, 10, 10, 0, 10, 10);
  // The same reading twice makes each difference zero, so a latency worked out without a check
  // would be 0 / 0. The result must still be present, and the zero comparison below would fail on
  // a NaN.
  const std::optional<DiskRates> r = ComputeDiskRates(s, s, 5000);
  ASSERT_TRUE(r);
  for (double v : {r->read_mbps, r->write_mbps, r->read_iops, r->write_iops, r->read_latency_ms, r->write_latency_ms,
                   r->average_response_time_ms, r->active_time_percent, r->average_queue_length}) {
    EXPECT_EQ(v, 0);
  }
}

TEST(DiskRates, NoFigureFromReadingsThatDoNotCoverOneStretch) {
  constexpr std::uint64_t kWrap32 = std::numeric_limits<std::uint32_t>::max();
  const platform::DiskStat base = Stat(1000, 8000, 3000, 400, 2000, 900, 1, 60000, 90000);
  struct Case {
    std::string name;
    platform::DiskStat after;
    std::int64_t interval_ms;
  };
  // The first two rows have good counters and a bad interval. The "went back" rows each lower a
  // single counter to one below its base value, such as 999 reads after 1000, so that one alone
  // must be enough to refuse the figures.
  std::vector<Case> cases = {
      {"zero interval", Stat(1100, 9000, 3100, 500, 3000, 1000, 1, 60500, 90500), 0},
      {"negative interval", Stat(1100, 9000, 3100, 500, 3000, 1000, 1, 60500, 90500), -5000},
      {"device reset", Stat(3, 24, 2, 1, 8, 1, 0, 4, 5), 5000},
      {"reads went back", Stat(999, 9000, 3100, 500, 3000, 1000, 1, 60500, 90500), 5000},
      {"busy time went back", Stat(1100, 9000, 3100, 500, 3000, 1000, 1, 59999, 90500), 5000},
      {"queue time went back", Stat(1100, 9000, 3100, 500, 3000, 1000, 1, 60500, 89999), 5000},
  };
  platform::DiskStat near_wrap = base;
  // From here to 400 a 32-bit counter really advances by 501, but the later value is the smaller
  // one. The expected answer is no figure rather than a guess at the wrap.
  near_wrap.weighted_io_ms = kWrap32 - 100;
  platform::DiskStat wrapped = Stat(1100, 9000, 3100, 500, 3000, 1000, 1, 60500, 400);
  EXPECT_FALSE(ComputeDiskRates(near_wrap, wrapped, 5000)) << "32-bit time counter wrapped";
  for (const Case& c : cases) EXPECT_FALSE(ComputeDiskRates(base, c.after, c.interval_ms)) << c.name;
}

TEST(DiskRates, BusyShareNeverPassesTheWholeInterval) {
  // Busy time counted in ticks can run a little past a reading taken late.
  const std::optional<DiskRates> r =
      ComputeDiskRates(Stat(0, 0, 0, 0, 0, 0, 0, 1000, 0), Stat(0, 0, 0, 0, 0, 0, 0, 6010, 0), 5000);
  ASSERT_TRUE(r);
  // 6010 - 1000 = 5010 busy ms in 5000 ms would be 100.2 percent. The share is held at 100 and the
  // reading is not refused.
  EXPECT_DOUBLE_EQ(r->active_time_percent, 100);
}

}  // namespace
}  // namespace vantorix::hardware
