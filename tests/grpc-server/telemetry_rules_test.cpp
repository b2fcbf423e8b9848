// The collector's interval rule, the storage summary, the process conversion,
// the inventory fingerprint and the stream monitor's time stamp.

#include <chrono>
#include <fstream>
#include <regex>
#include <string>

#include <gtest/gtest.h>

#include "Bridge/browser/grpc-server/grpc_database_ops.h"
#include "Bridge/browser/grpc-server/grpc_server.h"
#include "Bridge/browser/grpc-server/stream_monitor.h"
#include "Core/shared-utils/logger.h"
#include "proto/telemetry.pb.h"
#include "support/temp_folder.h"

namespace vantorix::service {
namespace {

// The expected values fit one rule: raise the dashboard's poll time to at least 2000 ms, cap at
// 60000, subtract 50, and go no lower than 100. So 250 on the dashboard gives 2000 - 50 = 1950,
// 70000 gives 59950, and 100 on the GPU view gives 100, not 50.
TEST(CollectorIntervalTest, TargetsPerViewAndSetting) {
  struct Case {
    std::uint32_t poll_ms;
    std::int32_t view;
    std::int64_t target;
  };
  for (const Case& c :
       {Case{1000, kViewDashboard, 1950}, Case{1000, kViewCpu, 950}, Case{1000, kViewMotherboard, 950},
        Case{70000, kViewDashboard, 59950}, Case{70000, kViewDisk, 59950}, Case{250, kViewDashboard, 1950},
        Case{250, kViewGpu, 200}, Case{100, kViewGpu, 100}, Case{1000, 9, 950}}) {
    EXPECT_EQ(CollectorTargetMs(c.poll_ms, c.view), c.target) << c.poll_ms << " view " << c.view;
  }
  // An unknown view number gets the dashboard's name but not its longer interval: view 9 at 1000
  // ms expects 950 above, not 1950.
  EXPECT_STREQ(ActiveViewName(9), "dashboard");
  std::int32_t view = -1;
  EXPECT_FALSE(ParseActiveView("Dashboard", &view));
  EXPECT_TRUE(ParseActiveView("network", &view));
  EXPECT_EQ(view, kViewNetwork);
}

hardware::DiskInfo Disk(int total, int used, double temperature) {
  hardware::DiskInfo d;
  d.total_gb = total;
  d.used_gb = used;
  d.free_gb = total - used;
  d.temperature_celsius = temperature;
  return d;
}

TEST(StorageSummaryTest, OneDisk) {
  const std::vector<hardware::DiskInfo> disks{Disk(953, 400, 35.6)};
  const auto s = BuildStorageSummary(disks, ComputeStorageTotals(disks));
  EXPECT_EQ(s.size(), 11u);
  EXPECT_EQ(s.at("storage_total_gb"), "953.000000");
  EXPECT_EQ(s.at("storage_used_gb"), "400.000000");
  EXPECT_EQ(s.at("storage_free_gb"), "553.000000");
  // 35.6 is cut to 35, not rounded to 36. The per-disk percentage likewise turns 41.97 into 41,
  // while the overall one keeps six decimals.
  EXPECT_EQ(s.at("storage_avg_temp"), "35");
  EXPECT_EQ(s.at("storage_disk_count"), "1");
  EXPECT_EQ(s.at("storage_usage_percent"), "41.972718");
  EXPECT_EQ(s.at("storage_temperatures"), "35C");
  EXPECT_EQ(s.at("storage_used_individual"), "400 GB");
  EXPECT_EQ(s.at("storage_usage_percents"), "41");
}

TEST(StorageSummaryTest, TwoDisksAndZeroCapacity) {
  const std::vector<hardware::DiskInfo> disks{Disk(953, 400, 0), Disk(250, 100, 40)};
  const auto s = BuildStorageSummary(disks, ComputeStorageTotals(disks));
  // A temperature of 0 is left out of the average, which is 40 and not (0 + 40) / 2 = 20, though
  // the list still shows 0C.
  EXPECT_EQ(s.at("storage_avg_temp"), "40");
  EXPECT_EQ(s.at("storage_temperatures"), "0C / 40C");
  // Overall use is weighted by capacity: 500 of 1203 GB is 41.56 percent, whereas the mean of the
  // two disks' percentages would be about 40.99.
  EXPECT_EQ(s.at("storage_usage_percent"), "41.562760");
  EXPECT_EQ(s.at("storage_usage_percents"), "41 / 40");
  EXPECT_EQ(s.at("storage_capacity_individual"), "953 GB / 250 GB");

  // Zero capacity must give 0 percent instead of a division by zero.
  const std::vector<hardware::DiskInfo> empty_disk{Disk(0, 0, 0)};
  const auto z = BuildStorageSummary(empty_disk, ComputeStorageTotals(empty_disk));
  EXPECT_EQ(z.at("storage_usage_percent"), "0.000000");
  EXPECT_EQ(z.at("storage_usage_percents"), "0");
}

TEST(ProcessConversionTest, MemoryInKibAndRatesInMib) {
  hardware::ProcessInfo p;
  p.pid = 42;
  p.name = "caf\xC3\xA9";
  p.memory_mb = 512;
  p.private_memory_mb = 2;
  p.network_recv_bytes_per_sec = 1048576;
  p.disk_io_bytes_per_sec = 2097152;
  p.uptime_seconds = 7;
  ProcessMetrics m;
  ToProcessMetrics(p, &m);
  EXPECT_EQ(m.pid(), 42u);
  EXPECT_EQ(m.name(), "caf\xC3\xA9");
  // The message field carries KiB despite its name: 512 * 1024 = 524288. The rates go the other
  // way, bytes divided by 1048576.
  EXPECT_EQ(m.memory_mb(), 524288u);
  EXPECT_EQ(m.private_memory_mb(), 2048u);
  EXPECT_DOUBLE_EQ(m.network_recv_mbps(), 1.0);
  EXPECT_DOUBLE_EQ(m.disk_io_mbps(), 2.0);
  EXPECT_EQ(m.uptime_seconds(), 7u);
}

TEST(InventoryFingerprintTest, ListsEveryDisk) {
  hardware::CpuInfo cpu;
  cpu.name = "X";
  cpu.cores = 4;
  cpu.threads = 8;
  hardware::GpuInfo gpu;
  hardware::MemoryInfo memory;
  memory.total_mb = 16384;
  hardware::DiskInfo disk;
  disk.device_id = "/";
  disk.total_gb = 476;
  // An empty GPU name and a zero still take up their slots. Each disk adds its id and total size
  // after the count, so a changed size changes the text.
  EXPECT_EQ(GrpcDatabaseOps::BuildFingerprint(cpu, gpu, memory, {}), "CPU:X|4|8|RAM:16384|GPU:|0|DISKS:0|");
  EXPECT_EQ(GrpcDatabaseOps::BuildFingerprint(cpu, gpu, memory, {disk}), "CPU:X|4|8|RAM:16384|GPU:|0|DISKS:1|/:476|");
}

TEST(StreamMonitorTest, TimestampFormatAndStreamNumbers) {
  // 5 March 2025 09:04:07.042 local time.
  std::tm local{};
  // tm_year counts from 1900 and tm_mon from 0; tm_isdst = -1 leaves mktime to work out daylight
  // saving.
  local.tm_year = 125;
  local.tm_mon = 2;
  local.tm_mday = 5;
  local.tm_hour = 9;
  local.tm_min = 4;
  local.tm_sec = 7;
  local.tm_isdst = -1;
  const auto time = std::chrono::system_clock::from_time_t(std::mktime(&local)) + std::chrono::milliseconds(42);
  EXPECT_EQ(monitoring::StreamMonitor::FormatTimestamp(time), "[05/03/2025 09:04:07.042]");

  // The count is shared by the whole process, so the checks compare with a starting value instead
  // of assuming 0.
  const std::int32_t before = monitoring::StreamMonitor::ActiveStreams();
  int first;
  {
    monitoring::StreamMonitor::StreamSession a(1000);
    first = a.StreamNumber();
    EXPECT_EQ(monitoring::StreamMonitor::ActiveStreams(), before + 1);
  }
  // Leaving the block ended the first session and lowered the count, but its number is not reused.
  monitoring::StreamMonitor::StreamSession b(1000);
  EXPECT_EQ(b.StreamNumber(), first + 1);
  EXPECT_EQ(monitoring::StreamMonitor::ActiveStreams(), before + 1);
}

TEST(TimestampTest, CurrentTimeAtHundredNanosecondResolution) {
  google::protobuf::Timestamp t;
  FillCurrentTimestamp(&t);
  EXPECT_GT(t.seconds(), 1'600'000'000);
  EXPECT_EQ(t.nanos() % 100, 0);
}

TEST(InventoryLogTest, ARecordCarriesTheLoggersTimeStampOnly) {
  // The record looked for below is the one written when there is no database, so a ready one must
  // stop the test here.
  ASSERT_FALSE(GrpcDatabaseOps::IsDatabaseReady());
  testing::TempFolder logs;
  Vantorix::Logger& logger = Vantorix::Logger::GetInstance();
  logger.SetLogDirectory(logs.path());
  GrpcDatabaseOps::StoreInventoryToDatabase({}, {}, {}, {});
  // The logger is a process-wide singleton and must not keep pointing at this test's folder.
  logger.SetLogDirectory({});
  std::ifstream in(logs.path() / "log" / "grpc_server.log");
  std::string line;
  std::string record;
  while (std::getline(in, line)) {
    if (line.find("skipping inventory storage") != std::string::npos) record = line;
  }
  // The pattern must cover the whole line: one 23-character stamp such as 2025-03-05 09:04:07.042,
  // then level, component and source position. A second stamp in the message fails it, as does the
  // empty record left when no line was found.
  EXPECT_TRUE(std::regex_match(record, std::regex(R"(\[[-0-9: .]{23}\] \[ERROR\] \[grpc_server\] \[[^\]]+:\d+\] )"
                                                  R"(Database not initialized, skipping inventory storage)")))
      << record;
}

}  // namespace
}  // namespace vantorix::service
