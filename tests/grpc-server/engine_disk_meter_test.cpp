// The engine's per-batch disk figures, measured from two /proc/diskstats
// readings of a fixture tree taken a known interval apart.

#include "Bridge/browser/grpc-server/engine_disk_meter.h"

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "proto/telemetry.pb.h"
#include "support/fixture_tree.h"

namespace vantorix::service {
namespace {

using vantorix::testing::ScopedFixtureRoot;
using namespace std::chrono_literals;

// The storage-desktop tree's disks: nvme0n1 holds "/", sda "/data", sdb
// nothing. One line per disk: reads, merged, sectors read, read ms, writes,
// merged, sectors written, write ms, in flight, busy ms, weighted ms.
void WriteDiskStats(const ScopedFixtureRoot& root, const std::vector<std::string>& lines) {
  std::ofstream out(root.root() / "proc" / "diskstats");
  for (const std::string& line : lines) out << line << " 0 0 0 0 0 0\n";
}

TelemetrySnapshot DiskTaskReading() {
  TelemetrySnapshot s;
  StorageTelemetry* system = s.add_storage_devices();
  system->set_device_id("/");
  system->set_usage_percent(40);
  system->set_temperature_celsius(35);
  system->set_active_time_percent(99);  // the disk task's own interval: not the batch's
  StorageTelemetry* data = s.add_storage_devices();
  data->set_device_id("/data");
  data->set_usage_percent(70);
  data->set_temperature_celsius(30);
  s.add_storage_devices()->set_device_id("sdb");
  return s;
}

TEST(EngineDiskMeter, FiguresCoverEachBatchsOwnInterval) {
  ScopedFixtureRoot root("storage-desktop");
  Vantorix::ManualClock clock;
  EngineDiskMeter meter(&clock);
  meter.NoteDiskReading(DiskTaskReading());
  WriteDiskStats(root, {" 259 0 nvme0n1 20000 100 4000000 5000 10000 200 2000000 8000 0 12000 13000",
                        "   8 0 sda 3000 10 600000 9000 1500 20 300000 6000 0 10000 15000",
                        "   8 16 sdb 50 0 400 30 0 0 0 0 0 40 30"});
  EXPECT_TRUE(meter.TakeForBatch().empty());  // the first batch has no earlier reading

  // 5 s later: on nvme0n1 25 MiB read in 1000 reads taking 2000 ms, 5 MiB
  // written in 250 writes taking 1000 ms, busy 4000 ms, 7500 ms of queue
  // time, 4 in flight; sda idle; sdb unplugged.
  clock.Advance(5s);
  WriteDiskStats(root, {" 259 0 nvme0n1 21000 100 4051200 7000 10250 200 2010240 9000 4 16000 20500",
                        "   8 0 sda 3000 10 600000 9000 1500 20 300000 6000 0 10000 15000"});
  std::vector<EngineDiskFigures> disks = meter.TakeForBatch();
  ASSERT_EQ(disks.size(), 2u);  // the vanished disk carries none
  const EngineDiskFigures& system = disks[0];
  EXPECT_EQ(system.device_id, "/");
  EXPECT_DOUBLE_EQ(system.usage_percent, 40);
  EXPECT_DOUBLE_EQ(system.temperature_celsius, 35);
  EXPECT_DOUBLE_EQ(system.read_speed_mbps, 5);
  EXPECT_DOUBLE_EQ(system.write_speed_mbps, 1);
  EXPECT_DOUBLE_EQ(system.io_throughput_mbps, 6);
  EXPECT_DOUBLE_EQ(system.response_time_ms, 3000.0 / 1250.0);
  EXPECT_DOUBLE_EQ(system.active_time_percent, 80);
  EXPECT_DOUBLE_EQ(system.average_queue_length, 1.5);
  EXPECT_DOUBLE_EQ(system.queue_length, 4);
  const EngineDiskFigures& data = disks[1];
  EXPECT_EQ(data.device_id, "/data");
  EXPECT_DOUBLE_EQ(data.usage_percent, 70);
  EXPECT_DOUBLE_EQ(data.read_speed_mbps, 0);
  EXPECT_DOUBLE_EQ(data.active_time_percent, 0);

  // A device reset on sda: its counters went back, so it carries nothing
  // this batch rather than a wrapped figure; 2.5 s of calm on nvme0n1.
  clock.Advance(2500ms);
  WriteDiskStats(root, {" 259 0 nvme0n1 21000 100 4051200 7000 10250 200 2010240 9000 0 16000 20500",
                        "   8 0 sda 3 0 24 2 0 0 0 0 0 2 2"});
  disks = meter.TakeForBatch();
  ASSERT_EQ(disks.size(), 1u);
  EXPECT_EQ(disks[0].device_id, "/");
  EXPECT_DOUBLE_EQ(disks[0].read_speed_mbps, 0);
  EXPECT_DOUBLE_EQ(disks[0].active_time_percent, 0);
  EXPECT_DOUBLE_EQ(disks[0].queue_length, 0);

  // Without /proc/diskstats no batch carries disks, and the next one after
  // it comes back has no earlier reading.
  std::filesystem::remove(root.root() / "proc" / "diskstats");
  clock.Advance(5s);
  EXPECT_TRUE(meter.TakeForBatch().empty());
  WriteDiskStats(root, {" 259 0 nvme0n1 22000 100 4100000 9000 10250 200 2010240 9000 0 20000 25000"});
  clock.Advance(5s);
  EXPECT_TRUE(meter.TakeForBatch().empty());
}

TEST(EngineDiskMeter, NoDisksBeforeADiskTaskReading) {
  ScopedFixtureRoot root("storage-desktop");
  Vantorix::ManualClock clock;
  EngineDiskMeter meter(&clock);
  EXPECT_TRUE(meter.TakeForBatch().empty());
  clock.Advance(5s);
  EXPECT_TRUE(meter.TakeForBatch().empty());
  // The reading's names are listed once it comes in; the counters kept
  // meanwhile already give the next batch its interval.
  meter.NoteDiskReading(DiskTaskReading());
  clock.Advance(5s);
  EXPECT_EQ(meter.TakeForBatch().size(), 3u);
}

}  // namespace
}  // namespace vantorix::service
