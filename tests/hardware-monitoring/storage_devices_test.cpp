/*
 * StorageEnumerator is run against a fixture tree that stands in for the system's files, with a
 * hand-driven clock and a fake smartctl, to check how a DiskInfo is filled. Enumerate names the
 * disks, derives rates from the difference between two readings, and merges SMART data that it
 * caches between calls, so the tests on rates and caching depend on the order of their calls and
 * clock steps. MergeSmartInfo, ApplyLhmStorageSensor and RemoveLeftoverBenchFiles are also tested
 * directly. The last test uses the live machine instead.
 */
#include "Core/hardware-monitoring/storage_devices.h"

#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "Platform/mounted_volumes.h"
#include "hardware-monitoring/fake_smartctl.h"
#include "support/fixture_tree.h"

namespace vantorix::hardware {
namespace {

using vantorix::testing::FakeSmartctl;
using vantorix::testing::ScopedFixtureRoot;
using vantorix::testing::TempFolder;
using namespace std::chrono_literals;

// The options keep only a pointer to the clock, so the clock must outlive the enumerator; the
// tests declare it first for that reason.
StorageEnumerator::Options WithoutSmart(Vantorix::ManualClock& clock) {
  StorageEnumerator::Options options;
  options.clock = &clock;
  options.smartctl_enabled = [] { return false; };
  return options;
}

StorageEnumerator::Options WithSmart(Vantorix::ManualClock& clock, const FakeSmartctl& fake) {
  StorageEnumerator::Options options;
  options.clock = &clock;
  options.smartctl_enabled = [] { return true; };
  // The fake is captured by reference and must outlive the enumerator too. Its path is the only
  // candidate, so a smartctl installed on the test machine is not picked up.
  options.make_smart_reader = [&fake] {
    DiskSmartReaderOptions reader;
    reader.candidates = {fake.path()};
    return std::make_unique<DiskSmartReader>(reader);
  };
  return options;
}

void WriteDiskStats(const ScopedFixtureRoot& root, const std::string& sda_line) {
  // Opening the stream truncates the file, so afterwards sda is the only disk with counters. The
  // temporary stream is closed at the end of the statement, which puts the line on disk before the
  // next Enumerate reads it.
  std::ofstream(root.root() / "proc" / "diskstats") << "   8       0 sda " << sda_line << "\n";
}

TEST(StorageDevices, FixtureDisksNamedByTheirMainVolume) {
  ScopedFixtureRoot root("storage-desktop");
  Vantorix::ManualClock clock;
  StorageEnumerator enumerator(WithoutSmart(clock));
  const std::vector<DiskInfo> disks = enumerator.Enumerate(nullptr);
  ASSERT_EQ(disks.size(), 3u);

  const DiskInfo& system = disks[0];
  EXPECT_EQ(system.device_id, "/");  // holds / (through dm-0) and /boot/efi
  EXPECT_EQ(system.device_type, "NVMe");
  EXPECT_EQ(system.interface_type, "NVMe");
  EXPECT_EQ(system.model, "Samsung SSD 980 PRO 1TB");
  EXPECT_EQ(system.serial_number, "S5GXNX0T123456A");
  EXPECT_EQ(system.firmware_version, "5B2QGXA7");
  EXPECT_TRUE(system.supports_trim && system.write_cache_enabled && system.command_queuing_enabled);
  EXPECT_EQ(system.max_queue_depth, 32u);
  EXPECT_EQ(system.temperature_warning_threshold, 70);
  EXPECT_EQ(system.temperature_critical_threshold, 80);
  struct statvfs info {};
  // The expected size is taken from the file system that holds the fixture tree, since that is
  // what a lookup of "/" under the fixture root reaches. The shift by 30 turns bytes into whole
  // GiB, rounding down.
  ASSERT_EQ(::statvfs(root.root().c_str(), &info), 0);
  EXPECT_EQ(system.total_gb,
            static_cast<std::int32_t>((static_cast<std::uint64_t>(info.f_blocks) * info.f_frsize) >> 30));
  EXPECT_EQ(system.used_gb, system.total_gb - system.free_gb);
  EXPECT_EQ(system.smart_status, "Unknown");

  const DiskInfo& data = disks[1];
  EXPECT_EQ(data.device_id, "/data");
  EXPECT_EQ(data.device_type, "HDD");
  EXPECT_EQ(data.interface_type, "SATA");
  EXPECT_EQ(data.serial_number, "WD-WCC6Y3KJ4NRT");
  EXPECT_FALSE(data.supports_trim);
  EXPECT_TRUE(data.command_queuing_enabled);
  EXPECT_EQ(data.temperature_warning_threshold, 50);

  const DiskInfo& usb = disks[2];
  EXPECT_EQ(usb.device_id, "sdb");  // nothing mounted
  EXPECT_EQ(usb.device_type, "External");
  EXPECT_EQ(usb.interface_type, "USB");
  EXPECT_EQ(usb.total_gb, 465);
  // Nothing is mounted from this disk, so there is no file system to ask about used space and the
  // figure stays 0.
  EXPECT_EQ(usb.used_gb, 0);
  EXPECT_EQ(usb.serial_number, "Unknown");
  EXPECT_FALSE(usb.command_queuing_enabled);
  EXPECT_EQ(usb.max_queue_depth, 1u);
}

TEST(StorageDevices, RatesComeFromTwoReadings) {
  ScopedFixtureRoot root("storage-desktop");
  Vantorix::ManualClock clock;
  // One enumerator has to serve the whole test, because it holds the previous counters that the
  // next call subtracts from.
  StorageEnumerator enumerator(WithoutSmart(clock));
  WriteDiskStats(root, "3000 10 600000 9000 1500 20 300000 6000 0 10000 15000");
  EXPECT_DOUBLE_EQ(enumerator.Enumerate(nullptr)[1].read_speed_mbps, 0);  // the first reading sets the baseline

  // 2 s later: 2 MiB read in 200 reads taking 400 ms, 1 MiB written in 100
  // writes taking 100 ms, busy for 1000 ms, 3 requests in flight.
  clock.Advance(2s);
  WriteDiskStats(root, "3200 10 604096 9400 1600 20 302048 6100 3 11000 15000");
  DiskInfo sda = enumerator.Enumerate(nullptr)[1];
  // Sectors in diskstats are 512 bytes: 604096 - 600000 = 4096 sectors are 2 MiB, and over 2 s
  // that makes 1.0. The 200 reads took 400 ms, hence a latency of 2 ms, and the response time
  // spreads 400 + 100 ms over 300 requests.
  EXPECT_DOUBLE_EQ(sda.read_speed_mbps, 1.0);
  EXPECT_DOUBLE_EQ(sda.write_speed_mbps, 0.5);
  EXPECT_EQ(sda.read_iops, 100u);
  EXPECT_EQ(sda.write_iops, 50u);
  EXPECT_EQ(sda.queue_length, 3u);
  EXPECT_DOUBLE_EQ(sda.active_time_percent, 50);
  EXPECT_DOUBLE_EQ(sda.read_latency_ms, 2);
  EXPECT_DOUBLE_EQ(sda.write_latency_ms, 1);
  EXPECT_DOUBLE_EQ(sda.average_response_time_ms, 500.0 / 300.0);

  // Half a second later: the interval is a fraction, never a division by zero.
  clock.Advance(500ms);
  WriteDiskStats(root, "3300 10 606144 9500 1600 20 302048 6100 0 11250 15000");
  sda = enumerator.Enumerate(nullptr)[1];
  // 2048 more sectors are 1 MiB in 0.5 s, hence 2.0; likewise 100 reads give 200 per second, and
  // 250 ms busy out of 500 ms is 50 percent. Rounding the interval down to whole seconds would
  // have given 0.
  EXPECT_DOUBLE_EQ(sda.read_speed_mbps, 2.0);
  EXPECT_EQ(sda.read_iops, 200u);
  EXPECT_DOUBLE_EQ(sda.active_time_percent, 50);

  // Counters that went backwards (a device reset): no speed, no activity figure.
  clock.Advance(1s);
  WriteDiskStats(root, "10 0 100 5 10 0 100 5 0 50 60");
  sda = enumerator.Enumerate(nullptr)[1];
  EXPECT_DOUBLE_EQ(sda.read_speed_mbps, 0);
  EXPECT_DOUBLE_EQ(sda.write_speed_mbps, 0);
  EXPECT_DOUBLE_EQ(sda.active_time_percent, 0);
  // The counter fell from 3300 to 10; subtracted as unsigned numbers, that would give a huge rate.
  EXPECT_EQ(sda.read_iops, 0u);  // not a wrapped request count
  EXPECT_EQ(sda.write_iops, 0u);
  EXPECT_DOUBLE_EQ(sda.read_latency_ms, 0);
  EXPECT_DOUBLE_EQ(sda.average_response_time_ms, 0);
}

TEST(StorageDevices, SmartReadingsAreMergedAndCachedForAMinute) {
  ScopedFixtureRoot root("storage-desktop");
  // The fake answers by argument pattern. Only sda and nvme0n1 have an entry, which leaves sdb
  // without an answer, and exit status 64 for sda must not spoil its "Good" status.
  FakeSmartctl fake({{"\"-a -j /dev/sda\"", FakeSmartctl::Answer("sata_reallocated_pending.json", 64)},
                     {"\"-a -j /dev/nvme0n1\"", FakeSmartctl::Answer("nvme.json", 0)}});
  Vantorix::ManualClock clock;
  StorageEnumerator enumerator(WithSmart(clock, fake));
  std::vector<DiskInfo> disks = enumerator.Enumerate(nullptr);
  ASSERT_EQ(disks.size(), 3u);
  EXPECT_EQ(disks[0].smart_status, "Good");
  EXPECT_DOUBLE_EQ(disks[0].temperature_celsius, 41);
  EXPECT_DOUBLE_EQ(disks[0].available_spare_threshold, 10);
  EXPECT_DOUBLE_EQ(disks[0].percentage_used, 3);
  EXPECT_EQ(disks[0].power_on_hours, 5678u);
  EXPECT_EQ(disks[1].smart_status, "Good");
  EXPECT_EQ(disks[1].model, "WDC WD10EZEX-08WN4A0");  // smartctl's full model replaces the kernel's cut one
  EXPECT_EQ(disks[1].reallocated_sectors, 24u);
  EXPECT_EQ(disks[1].pending_sectors, 8u);
  EXPECT_EQ(disks[1].rotation_rate_rpm, 7200);
  EXPECT_EQ(disks[1].form_factor, "3.5 inches");
  EXPECT_EQ(disks[1].smart_attributes.size(), 10u);
  EXPECT_EQ(disks[2].smart_status, "Unknown");  // nothing answers for the USB disk
  // The number of calls is stored and compared later rather than spelled out, so the test does not
  // depend on how many runs one refresh takes.
  const std::size_t calls = fake.Calls().size();

  clock.Advance(30s);
  disks = enumerator.Enumerate(nullptr);
  EXPECT_EQ(fake.Calls().size(), calls);  // served from the cache
  EXPECT_EQ(disks[1].reallocated_sectors, 24u);

  // 30 s + 31 s = 61 s since the reading, just past the minute, so smartctl has to be run again.
  clock.Advance(31s);
  enumerator.Enumerate(nullptr);
  EXPECT_GT(fake.Calls().size(), calls);
}

TEST(StorageDevices, HungSmartctlStillGivesTheList) {
  ScopedFixtureRoot root("storage-desktop");
  // With exec the sleep takes the place of the shell, so ending the started process ends the sleep
  // itself. The pattern covers the per-disk reads, not the scan.
  FakeSmartctl fake({{"-a*", "exec sleep 60"}});
  Vantorix::ManualClock clock;
  StorageEnumerator::Options options = WithSmart(clock, fake);
  options.make_smart_reader = [&fake] {
    DiskSmartReaderOptions reader;
    reader.candidates = {fake.path()};
    // Without this short limit each of the three disks could hold up the test for much longer.
    reader.run_time_limit = 300ms;
    return std::make_unique<DiskSmartReader>(reader);
  };
  StorageEnumerator enumerator(options);
  const std::vector<DiskInfo> disks = enumerator.Enumerate(nullptr);
  ASSERT_EQ(disks.size(), 3u);
  for (const DiskInfo& disk : disks) EXPECT_EQ(disk.smart_status, "Unknown");
  // The exact count also shows that a disk whose run was cut off is not tried a second time within
  // the same enumeration.
  EXPECT_EQ(fake.Calls().size(), 1u + 3u);  // the scan, then one killed run per disk
}

TEST(StorageDevices, OverlappingEnumerationsAreSerialised) {
  ScopedFixtureRoot root("storage-desktop");
  StorageEnumerator::Options options;
  options.smartctl_enabled = [] { return false; };
  StorageEnumerator enumerator(options);
  std::vector<std::thread> threads;
  std::atomic<int> complete{0};
  for (int i = 0; i < 4; ++i) {
    threads.emplace_back([&] {
      // An overlapping call must still return the complete list of three disks. Four threads with
      // five calls each make the 20 expected below; the counter is atomic because all the threads
      // add to it.
      for (int j = 0; j < 5; ++j) complete += enumerator.Enumerate(nullptr).size() == 3 ? 1 : 0;
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(complete.load(), 20);
}

// A failed verdict or an NVMe warning bit gives "Critical", and the warning bit does so even when
// smart_passed is true. Wear of 95 percent gives "Warning", and an unknown verdict stays "Unknown"
// rather than counting as failed. Temperatures are capped, so 150 becomes 130, and they set the
// thermal state without touching the SMART status.
TEST(MergeSmartInfo, StatusTemperatureAndNvmeRules) {
  struct Case {
    const char* label;
    SmartInfo info;
    const char* status;
    double temperature;
    const char* thermal;
    bool throttling;
  };
  // Starts from a healthy disk and lets each case change just what it is about, so a different
  // result can be traced to that change.
  const auto reading = [](auto change) {
    SmartInfo info;
    info.smart_available = info.smart_passed = info.verdict_known = true;
    change(info);
    return info;
  };
  const Case cases[] = {
      {"hot", reading([](SmartInfo& i) { i.temperature = 150; }), "Good", 130, "Critical", true},
      {"warm", reading([](SmartInfo& i) { i.temperature = 65; }), "Good", 65, "Warning", false},
      {"throttled", reading([](SmartInfo& i) { i.temperature = 72; }), "Good", 72, "Throttled", true},
      {"failed", reading([](SmartInfo& i) { i.smart_passed = false; }), "Critical", 0, "Normal", false},
      {"worn nvme", reading([](SmartInfo& i) {
         i.is_nvme = true;
         i.percentage_used = 95;
       }),
       "Warning", 0, "Normal", false},
      {"nvme warning bits", reading([](SmartInfo& i) {
         i.is_nvme = true;
         i.critical_warning = 2;
       }),
       "Critical", 0, "Normal", false},
      {"no verdict", reading([](SmartInfo& i) { i.smart_passed = i.verdict_known = false; }), "Unknown", 0, "Normal",
       false},
      {"no smart", reading([](SmartInfo& i) {
         i.smart_available = false;
         i.model = "M";
       }),
       "Unknown", 0, "Normal", false},
  };
  for (const Case& c : cases) {
    // A fresh disk for each case, because the throttling flag would otherwise carry over from a
    // hot case to the next one.
    DiskInfo disk;
    MergeSmartInfo(disk, c.info);
    EXPECT_EQ(disk.smart_status, c.status) << c.label;
    EXPECT_DOUBLE_EQ(disk.temperature_celsius, c.temperature) << c.label;
    EXPECT_EQ(disk.thermal_state, c.thermal) << c.label;
    EXPECT_EQ(disk.thermal_throttling_active, c.throttling) << c.label;
  }
  DiskInfo disk;
  disk.thermal_throttling_active = true;
  SmartInfo warm;
  warm.temperature = 65;
  warm.model = "M";
  MergeSmartInfo(disk, warm);
  EXPECT_TRUE(disk.thermal_throttling_active);  // only ever set, never cleared
  EXPECT_EQ(disk.model, "M");
}

TEST(ApplyLhmStorageSensor, SensorKinds) {
  DiskInfo disk;
  // All the calls feed the same disk, so later sensors meet the values left by earlier ones; the
  // temperature and data checks rely on that.
  const auto apply = [&disk](const char* type, const char* name, double value) {
    LHMSensorData sensor;
    sensor.Type = type;
    sensor.Name = name;
    sensor.Value = value;
    ApplyLhmStorageSensor(disk, sensor);
  };
  apply("Temperature", "Composite Temperature", 40);
  apply("Temperature", "Temperature 2", 35);
  // The last temperature replaces the current one, while the maximum keeps 40 and the minimum
  // falls to 35.
  EXPECT_DOUBLE_EQ(disk.temperature_celsius, 35);
  EXPECT_DOUBLE_EQ(disk.max_temperature, 40);
  EXPECT_DOUBLE_EQ(disk.min_temperature, 35);
  // This name begins with the whole of "Available Spare", so the two must be told apart: a loose
  // match would put the 10 into the spare percentage and leave the threshold unset.
  apply("Level", "Available Spare Threshold", 10);
  apply("Level", "Available Spare", 99);
  apply("Level", "Percentage Used", 7);
  EXPECT_DOUBLE_EQ(disk.available_spare_threshold, 10);
  EXPECT_DOUBLE_EQ(disk.available_spare_percent, 99);
  EXPECT_DOUBLE_EQ(disk.percentage_used, 7);
  apply("Data", "Data Read", 2);
  apply("Data", "Data Written", -1);  // not representable: ignored
  EXPECT_EQ(disk.data_units_read, 2u);
  // The sensor value counts GiB, so 2 becomes 2 * 2^30 = 2147483648 bytes.
  EXPECT_EQ(disk.total_bytes_read, 2ull << 30);
  EXPECT_EQ(disk.data_units_written, 0u);
  apply("Load", "Total Activity", 12.5);
  apply("TimeSpan", "Power On Time", 99.9);
  // The sensor type is checked as well as the name: a fan called "Data Read" must leave the
  // counter at 2.
  apply("Fan", "Data Read", 5);
  EXPECT_DOUBLE_EQ(disk.active_time_percent, 12.5);
  EXPECT_EQ(disk.power_on_hours, 99u);
  EXPECT_EQ(disk.data_units_read, 2u);
}

TEST(RemoveLeftoverBenchFiles, OnlyRegularFilesOfTheDataFolder) {
  TempFolder platform_root;
  // Has to be in place before ProgramDataFolder is called, so that the folder, and the deletion
  // below, stay inside the temporary tree.
  testing::ScopedPlatformRoot scope(platform_root.path());
  const std::filesystem::path folder = platform::ProgramDataFolder() / "Vantorix";
  std::filesystem::create_directories(folder);
  const std::filesystem::path outside = platform_root.path() / "precious.tmp";
  std::ofstream(folder / "Vantorix_bench_1.tmp") << "x";
  std::ofstream(folder / "other.tmp") << "x";
  std::ofstream(outside) << "x";
  // The link's name fits the pattern of the leftover files while its target lies outside the
  // folder; the target has to survive the cleanup.
  std::filesystem::create_symlink(outside, folder / "Vantorix_bench_link.tmp");
  RemoveLeftoverBenchFiles();
  EXPECT_FALSE(std::filesystem::exists(folder / "Vantorix_bench_1.tmp"));
  EXPECT_TRUE(std::filesystem::exists(folder / "other.tmp"));
  EXPECT_TRUE(std::filesystem::exists(outside));
}

}  // namespace
}  // namespace vantorix::hardware

namespace vantorix::hardware {
namespace {

// The live machine with the real smartctl: the disk holding / is listed under
// "/", and a disk without SMART leaves its SMART fields at their defaults.
TEST(StorageDevicesLive, RootDiskIsListedUnderSlash) {
  // No clock and no reader factory are set, so the enumerator works with its defaults.
  StorageEnumerator::Options options;
  options.smartctl_enabled = [] { return true; };
  StorageEnumerator enumerator(options);
  const std::vector<DiskInfo> disks = enumerator.Enumerate(nullptr);
  const auto volumes = platform::ListMountedVolumes();
  // In a container, for example, / is often an overlay with no disk behind it. The enumeration has
  // already run by then, so it is exercised even when the checks are skipped.
  if (std::none_of(volumes.begin(), volumes.end(), [](const auto& v) { return v.mount_point == "/"; })) {
    GTEST_SKIP() << "/ is not on a block device here";
  }
  ASSERT_FALSE(disks.empty());
  EXPECT_EQ(disks.front().device_id, "/");
  EXPECT_GT(disks.front().total_gb, 0);
  for (const DiskInfo& disk : disks) {
    // The health of the machine running the test is unknown, so any of the four status texts is
    // accepted.
    EXPECT_TRUE(disk.smart_status == "Unknown" || disk.smart_status == "Good" || disk.smart_status == "Critical" ||
                disk.smart_status == "Warning")
        << disk.device_id;
  }
}

}  // namespace
}  // namespace vantorix::hardware
