#include "Core/hardware-monitoring/disk_smart_reader.h"

#include <sys/stat.h>

#include <chrono>
#include <fstream>
#include <memory>

#include <gtest/gtest.h>

#include "Platform/mounted_volumes.h"
#include "hardware-monitoring/fake_smartctl.h"
#include "support/fixture_tree.h"

namespace vantorix::hardware {
namespace {

using vantorix::testing::FakeSmartctl;
using vantorix::testing::ScopedFixtureRoot;

DiskSmartReaderOptions With(const FakeSmartctl& fake) {
  DiskSmartReaderOptions options;
  options.candidates = {fake.path()};
  options.memory = nullptr;  // each query probes afresh unless a test gives a memory
  return options;
}

DiskSmartReaderOptions With(const FakeSmartctl& fake, std::shared_ptr<SmartProbeMemory> memory) {
  DiskSmartReaderOptions options = With(fake);
  options.memory = std::move(memory);
  return options;
}

// The calls the fake got from the index `from` on.
std::vector<std::string> CallsFrom(const FakeSmartctl& fake, std::size_t from) {
  const std::vector<std::string> calls = fake.Calls();
  return {calls.begin() + static_cast<std::ptrdiff_t>(std::min(from, calls.size())), calls.end()};
}

const std::vector<std::string> kSdbLadder = {"-a -j /dev/sdb",
                                             "-i -j /dev/sdb",
                                             "-a -j -d nvme /dev/sdb",
                                             "-i -j -d nvme /dev/sdb",
                                             "-a -j -d sntjmicron /dev/sdb",
                                             "-a -j -d sat /dev/sdb",
                                             "-a -j -d auto /dev/sdb"};

TEST(DiskSmartReader, DriveTextsNameTheirDisks) {
  ScopedFixtureRoot root("storage-desktop");
  struct Case {
    const char* drive;
    const char* disk;
  } cases[] = {{"/", "nvme0n1"}, {"/boot/efi", "nvme0n1"}, {"/data", "sda"}, {"sdb", "sdb"}, {"/tmp", ""}, {"/srv", ""},
               {"sr0", ""},      {"../sda", ""},           {"", ""},         {"C:", ""}};
  for (const Case& c : cases) EXPECT_EQ(GetDiskNameForDrive(c.drive), c.disk) << c.drive;
}

TEST(DiskSmartReader, QueryDiskRunsSmartctlOnTheDiskBehindTheMountPoint) {
  ScopedFixtureRoot root("storage-desktop");
  FakeSmartctl fake({{"\"-a -j /dev/sda\"", FakeSmartctl::Answer("sata_reallocated_pending.json", 64)}});
  DiskSmartReader reader(With(fake));
  ASSERT_TRUE(reader.smartctl_found);
  EXPECT_EQ(reader.smartctl_path, fake.path());
  EXPECT_EQ(reader.cdi_reader, nullptr);  // no libcdi on this platform
  const SmartInfo info = reader.QueryDisk("/data");
  EXPECT_EQ(info.model, "WDC WD10EZEX-08WN4A0");
  EXPECT_EQ(info.reallocated_sectors, 24u);
  EXPECT_EQ(fake.Calls(), (std::vector<std::string>{"--scan --json", "-a -j /dev/sda"}));
}

TEST(DiskSmartReader, UsbBridgeIsProbedWithTransportTypes) {
  FakeSmartctl fake({{"*\"-d sat\"*", FakeSmartctl::Answer("usb_bridge_no_smart.json", 4)}});
  DiskSmartReader reader(With(fake));
  const SmartInfo info = reader.QueryDevice("/dev/sdb");
  EXPECT_EQ(info.model, "JMicron Generic");
  EXPECT_FALSE(info.smart_available);
  const std::vector<std::string> expected = {"--scan --json",          "-a -j /dev/sdb",
                                             "-i -j /dev/sdb",         "-a -j -d nvme /dev/sdb",
                                             "-i -j -d nvme /dev/sdb", "-a -j -d sntjmicron /dev/sdb",
                                             "-a -j -d sat /dev/sdb"};
  EXPECT_EQ(fake.Calls(), expected);
}

TEST(DiskSmartReader, NvmeNamespaceGetsItsModelFromThePassThrough) {
  // -a and -i fail; the NVMe pass-through answers with the model inside "device".
  FakeSmartctl fake(
      {{"\"/dev/nvme0n1 -d nvme -j\"",
        "echo '{\"device\":{\"type\":\"nvme\",\"model_name\":\"Fancy NVMe\"},\"smartctl\":{\"exit_status\":0}}'"}});
  DiskSmartReader reader(With(fake));
  const SmartInfo info = reader.QueryDevice("/dev/nvme0n1");
  EXPECT_TRUE(info.is_nvme);
  EXPECT_EQ(info.model, "Fancy NVMe");
  const std::vector<std::string> expected = {"--scan --json", "-a -j /dev/nvme0n1", "-i -j /dev/nvme0n1",
                                             "/dev/nvme0n1 -d nvme -j", "/dev/nvme0n1 -d nvme -j"};
  EXPECT_EQ(fake.Calls(), expected);
}

TEST(DiskSmartReader, FailingDiskAnswerIsKept) {
  FakeSmartctl fake({{"\"-a -j /dev/sdc\"", FakeSmartctl::Answer("failing_disk.json", 24)}});
  DiskSmartReader reader(With(fake));
  const SmartInfo info = reader.QueryDevice("/dev/sdc");
  EXPECT_TRUE(info.smart_available);
  EXPECT_FALSE(info.smart_passed);
  EXPECT_EQ(fake.Calls().size(), 2u);  // found by its first run, not by the -i fallback
}

TEST(DiskSmartReader, HungSmartctlIsKilledAtTheTimeLimit) {
  EXPECT_EQ(DiskSmartReaderOptions{}.run_time_limit, std::chrono::seconds(10));  // the normal limit
  FakeSmartctl fake({{"-a*", "exec sleep 60"}});
  DiskSmartReaderOptions options = With(fake);
  options.run_time_limit = std::chrono::milliseconds(500);
  DiskSmartReader reader(options);
  ASSERT_TRUE(reader.smartctl_found);
  const auto start = std::chrono::steady_clock::now();
  const SmartInfo info = reader.QueryDevice("/dev/sda");
  const auto elapsed = std::chrono::steady_clock::now() - start;
  EXPECT_FALSE(info.smart_available);
  EXPECT_GE(elapsed, std::chrono::milliseconds(500));
  EXPECT_LT(elapsed, std::chrono::seconds(5));  // far below the 60 s the program would take
  EXPECT_EQ(fake.Calls().size(), 2u);           // no further runs against a device that hung
}

TEST(DiskSmartReader, UntrustedOrRelativeCandidatesAreNeverRun) {
  FakeSmartctl fake({});
  ::chmod(fake.path().c_str(), 0777);
  DiskSmartReaderOptions options;
  options.candidates = {"smartctl", fake.path()};
  DiskSmartReader reader(options);
  EXPECT_FALSE(reader.smartctl_found);
  EXPECT_TRUE(reader.smartctl_path.empty());
  EXPECT_FALSE(reader.RunSmartctl({"-a", "-j", "/dev/sda"}).ok);
  EXPECT_TRUE(fake.Calls().empty());
}

TEST(DiskSmartReader, MissingSmartctlIsNotFound) {
  DiskSmartReaderOptions options;
  options.candidates = {"/nonexistent/smartctl"};
  DiskSmartReader reader(options);
  EXPECT_FALSE(reader.smartctl_found);
  EXPECT_FALSE(reader.RunSmartctl({"-a", "-j", "/dev/sda"}).ok);
}

TEST(SmartProbeMemory, UnreachableDiskIsNotProbedAgainUntilTheDisksChange) {
  ScopedFixtureRoot root("storage-desktop");
  FakeSmartctl fake({});  // every run: exit status 2, the device did not open
  Vantorix::ManualClock clock;
  const auto memory = std::make_shared<SmartProbeMemory>(&clock);
  DiskSmartReader reader(With(fake, memory));
  EXPECT_FALSE(reader.QueryDisk("sdb").smart_available);
  EXPECT_EQ(CallsFrom(fake, 1), kSdbLadder);

  std::size_t seen = fake.Calls().size();
  const SmartInfo again = reader.QueryDisk("sdb");
  EXPECT_FALSE(again.smart_available);
  EXPECT_TRUE(again.model.empty());
  EXPECT_EQ(fake.Calls().size(), seen);  // nothing new to learn from the same ladder

  DiskSmartReader second(With(fake, memory));  // the SMART collection's reader of its next run
  EXPECT_TRUE(second.smartctl_found);
  second.QueryDisk("sdb");
  EXPECT_EQ(fake.Calls().size(), seen);  // neither the scan nor the ladder is run again

  // Another disk under the same name: probed from the start.
  const auto sdb = std::filesystem::canonical(root.root() / "sys" / "block" / "sdb");
  std::ofstream(sdb / "size") << "1953525168\n";
  reader.QueryDisk("sdb");
  EXPECT_EQ(CallsFrom(fake, seen), kSdbLadder);

  // And again an hour after the memory was filled: a device may open now.
  seen = fake.Calls().size();
  clock.Advance(SmartProbeMemory::kKeep - std::chrono::seconds(1));
  reader.QueryDisk("sdb");
  EXPECT_EQ(fake.Calls().size(), seen);
  clock.Advance(std::chrono::seconds(1));
  reader.QueryDisk("sdb");
  EXPECT_EQ(CallsFrom(fake, seen), kSdbLadder);
}

TEST(SmartProbeMemory, OnlyRunsThatCouldNotReachTheDeviceAreSkipped) {
  // sdb: a USB bridge that answers through "-d sat" only; sda answers "-a" with
  // a failing disk's findings (exit status 8 and more), which every refresh
  // must read anew; sdc's smartctl hangs, which may pass.
  ScopedFixtureRoot root("storage-desktop");
  FakeSmartctl fake({{"*\"-d sat /dev/sdb\"", FakeSmartctl::Answer("usb_bridge_no_smart.json", 4)},
                     {"\"-a -j /dev/sda\"", FakeSmartctl::Answer("failing_disk.json", 24)},
                     {"*/dev/sdc", "exec sleep 60"}});
  const auto memory = std::make_shared<SmartProbeMemory>();
  DiskSmartReader reader(With(fake, memory));
  DiskSmartReaderOptions short_limit = With(fake, memory);
  short_limit.run_time_limit = std::chrono::milliseconds(300);  // only for the run that hangs
  DiskSmartReader hanging(short_limit);
  const std::size_t scans = fake.Calls().size();
  ASSERT_EQ(scans, 1u);  // the second reader's scan was spared

  const SmartInfo bridge = reader.QueryDevice("/dev/sdb");
  const SmartInfo failing = reader.QueryDevice("/dev/sda");
  hanging.QueryDevice("/dev/sdc");
  const std::size_t seen = fake.Calls().size();
  EXPECT_EQ(seen, scans + 6u + 1u + 1u);

  const SmartInfo bridge_again = reader.QueryDevice("/dev/sdb");
  const SmartInfo failing_again = reader.QueryDevice("/dev/sda");
  hanging.QueryDevice("/dev/sdc");
  EXPECT_EQ(CallsFrom(fake, seen),
            (std::vector<std::string>{"-a -j -d sat /dev/sdb", "-a -j /dev/sda", "-a -j /dev/sdc"}));
  EXPECT_EQ(bridge_again.model, "JMicron Generic");
  EXPECT_EQ(bridge_again.serial_number, bridge.serial_number);
  EXPECT_TRUE(failing_again.smart_available);
  EXPECT_FALSE(failing_again.smart_passed);
  EXPECT_EQ(failing_again.reallocated_sectors, failing.reallocated_sectors);
}

TEST(SmartProbeMemory, ReplacedProgramIsScannedAndProbedAfresh) {
  ScopedFixtureRoot root("storage-desktop");
  FakeSmartctl fake({});
  const auto memory = std::make_shared<SmartProbeMemory>();
  {
    DiskSmartReader reader(With(fake, memory));
    reader.QueryDevice("/dev/sdb");
  }
  const std::size_t seen = fake.Calls().size();
  ASSERT_EQ(seen, 1u + kSdbLadder.size());
  // The same program, rewritten (an upgrade): its identity changed.
  const std::string script = [&] {
    std::ifstream in(fake.path());
    return std::string(std::istreambuf_iterator<char>(in), {});
  }();
  std::ofstream(fake.path()) << script << "# upgraded\n";
  DiskSmartReader reader(With(fake, memory));
  EXPECT_TRUE(reader.smartctl_found);
  reader.QueryDevice("/dev/sdb");
  std::vector<std::string> expected = {"--scan --json"};
  expected.insert(expected.end(), kSdbLadder.begin(), kSdbLadder.end());
  EXPECT_EQ(CallsFrom(fake, seen), expected);
}

// The live machine with the real smartctl of smartmontools.
TEST(DiskSmartReaderLive, RealSmartctlIsFoundAndFailsSoftOnADiskWithoutSmart) {
  DiskSmartReader reader;
  ASSERT_TRUE(reader.smartctl_found) << "smartctl of smartmontools is not installed";
  EXPECT_TRUE(reader.smartctl_path.is_absolute());
  const auto volumes = platform::ListMountedVolumes();
  if (std::none_of(volumes.begin(), volumes.end(), [](const auto& v) { return v.mount_point == "/"; })) {
    GTEST_SKIP() << "/ is not on a block device here";
  }
  SmartInfo info;
  ASSERT_NO_THROW(info = reader.QueryDisk("/"));
  // Virtual disks answer "Unable to detect device type"; real ones give a model.
  if (!info.smart_available) {
    EXPECT_FALSE(info.verdict_known);
  }
  EXPECT_LE(reader.runs_started(), 1 + 8);
}

}  // namespace
}  // namespace vantorix::hardware
