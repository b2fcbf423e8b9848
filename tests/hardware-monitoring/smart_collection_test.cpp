/*
 * Checks the way from a disk's SMART answer to the DiskSmartData record that a collection run
 * returns. Recorded smartctl answers are first parsed and built into records directly. Whole runs
 * then go over a fixture machine with a fake smartctl, which picks its answer by matching its
 * arguments and keeps a list of its calls. The last tests cover the disk library, through a
 * hand-filled function table with two disks and through a reader that has no library.
 */
#include "Core/hardware-monitoring/smart_collection.h"

#include <algorithm>
#include <memory>

#include <gtest/gtest.h>

#include "Core/hardware-monitoring/smartctl_json.h"
#include "hardware-monitoring/fake_smartctl.h"
#include "support/fixture_file.h"
#include "support/fixture_tree.h"

namespace vantorix::hardware {
namespace {

using Vantorix::Database::DiskSmartData;
using vantorix::testing::FakeSmartctl;
using vantorix::testing::ReadFixture;
using vantorix::testing::ScopedFixtureRoot;

SmartInfo ReadingOf(const std::string& fixture) {
  return ParseSmartctlJson(InterpretSmartctlOutput(ReadFixture("smartctl/" + fixture), 0).json);
}

// Joins the fields into one line, so a failed comparison shows the whole record at once. The order
// must match the expected strings in the table below, and a field added here has to be added to
// each of them.
std::string Describe(const DiskSmartData& d) {
  return d.drive_letter + "|" + d.device_model + "|" + d.serial_number + "|" + std::to_string(d.temperature_celsius) +
         "|" + std::to_string(d.power_on_hours) + "|" + std::to_string(d.power_cycles) + "|" + d.health_status + "|" +
         std::to_string(d.health_percentage) + "|" + std::to_string(d.reallocated_sectors) + "|" +
         std::to_string(d.pending_sectors) + "|" + std::to_string(d.uncorrectable_errors) + "|" +
         std::to_string(d.crc_errors) + "|" + std::to_string(d.wear_leveling_count) + "|" +
         std::to_string(d.ssd_life_left) + "|" + std::to_string(d.media_wearout);
}

// The percentage follows the verdict: 100 for Good, 0 for Bad, -1 for Unknown. Sector counts do
// not lower it: the first disk has 24 reallocated and 8 pending sectors and is still Good at 100.
// Remaining life is separate, as the 88 beside an Unknown verdict shows.
TEST(SmartCollection, RecordOfEachRecordedAnswer) {
  struct Case {
    const char* fixture;
    bool available;
    const char* record;  // drive|model|serial|temp|hours|cycles|health|%|realloc|pending|uncorr|crc|wear|life|wearout
  } cases[] = {
      {"sata_reallocated_pending.json", true,
       "d|WDC WD10EZEX-08WN4A0|WD-WCC6Y3KJ4NRT|38|31245|1512|Good|100|24|8|0|2|0|100|0"},
      {"nvme.json", true, "d|Samsung SSD 980 PRO 1TB|S5GXNX0T123456A|41|5678|1234|Good|100|0|0|0|0|0|100|0"},
      {"failing_disk.json", true, "d|ST2000DM001-1CH164|Z1E4ABCD|36|45871|911|Bad|0|65528|4456|1210|0|0|100|0"},
      {"message_objects.json", true, "d|KINGSTON SA400S37240G|50026B7784A1C2D3|29|9120|644|Unknown|-1|0|0|0|0|0|100|0"},
      {"unexpected_types.json", true, "d|ODD DISK 1||0|0|0|Unknown|-1|0|3|0|0|0|88|0"},
      {"usb_bridge_no_smart.json", false, ""},
  };
  for (const Case& c : cases) {
    const SmartInfo reading = ReadingOf(c.fixture);
    EXPECT_EQ(reading.smart_available, c.available) << c.fixture;
    if (c.available) {
      EXPECT_EQ(Describe(BuildSmartctlRecord("d", reading)), c.record) << c.fixture;
    }
  }
}

// Points the reader at the fake program and switches smartctl on through the callback, so no
// stored setting decides the outcome. Tests change single options on the returned copy.
SmartCollectionOptions With(const FakeSmartctl& fake) {
  SmartCollectionOptions options;
  options.reader.candidates = {fake.path()};
  options.smartctl_enabled = [] { return true; };
  return options;
}

TEST(SmartCollection, SmartctlPassGivesOneRecordPerDiskWithSmart) {
  ScopedFixtureRoot root("storage-desktop");
  {
    // A quoted pattern has to match the whole argument line. The exit statuses 64 and 24 are not
    // zero, yet these answers still give records, since the SMART data in them counts.
    FakeSmartctl fake({{"\"-a -j /dev/nvme0n1\"", FakeSmartctl::Answer("nvme.json", 0)},
                       {"\"-a -j /dev/sda\"", FakeSmartctl::Answer("sata_reallocated_pending.json", 64)},
                       {"\"-a -j /dev/sdb\"", FakeSmartctl::Answer("failing_disk.json", 24)}});
    const std::vector<DiskSmartData> records = CollectDiskSmartData(With(fake));
    ASSERT_EQ(records.size(), 3u);
    // The label is the mount point where the disk has one, and otherwise the device name, as for
    // sdb below.
    EXPECT_EQ(records[0].drive_letter, "/");
    EXPECT_EQ(records[0].health_status, "Good");
    EXPECT_EQ(records[1].drive_letter, "/data");
    EXPECT_EQ(records[1].reallocated_sectors, 24);
    EXPECT_EQ(records[2].drive_letter, "sdb");
    EXPECT_EQ(records[2].health_status, "Bad");  // the failing disk is kept
  }
  {
    // The leading star matches whatever options come before /dev/sdb, so each way of asking for
    // that disk gets the same answer without SMART.
    FakeSmartctl fake({{"\"-a -j /dev/nvme0n1\"", FakeSmartctl::Answer("nvme.json", 0)},
                       {"*/dev/sdb", FakeSmartctl::Answer("usb_bridge_no_smart.json", 4)}});
    const std::vector<DiskSmartData> records = CollectDiskSmartData(With(fake));
    ASSERT_EQ(records.size(), 1u);  // sda answers nothing, sdb has no SMART
    EXPECT_EQ(records[0].drive_letter, "/");
  }
}

TEST(SmartCollection, LaterRunsOnlyReadTheDisksThatAnswer) {
  // / answers "-a"; /data (sda) is reached by no transport; sdb is a USB bridge
  // without SMART that answers "-a" with its identity.
  ScopedFixtureRoot root("storage-desktop");
  FakeSmartctl fake({{"\"-a -j /dev/nvme0n1\"", FakeSmartctl::Answer("nvme.json", 0)},
                     {"*/dev/sdb", FakeSmartctl::Answer("usb_bridge_no_smart.json", 4)}});
  SmartCollectionOptions options = With(fake);
  // The options hold this memory by shared pointer, so what the first run learns about each disk
  // is still there for the second. Without it the second run would have to probe again.
  options.reader.memory = std::make_shared<SmartProbeMemory>();
  const std::vector<DiskSmartData> first = CollectDiskSmartData(options);
  const std::vector<std::string> calls = fake.Calls();
  ASSERT_FALSE(calls.empty());
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "--scan --json"), 1);  // the run's second look is spared
  // The first run calls smartctl seven times for sda before giving up on it. A change to the
  // transports that are tried changes this number.
  EXPECT_EQ(
      std::count_if(calls.begin(), calls.end(), [](const std::string& c) { return c.find("/dev/sda") != c.npos; }), 7);

  const std::vector<DiskSmartData> second = CollectDiskSmartData(options);
  const std::vector<std::string> all = fake.Calls();
  // The call list grows over both runs, so the first run's calls are cut off the front. What
  // remains has no scan and no sda, but still has sdb: it answers, even though it yields no
  // record.
  EXPECT_EQ(std::vector<std::string>(all.begin() + static_cast<std::ptrdiff_t>(calls.size()), all.end()),
            (std::vector<std::string>{"-a -j /dev/nvme0n1", "-a -j /dev/sdb"}));
  ASSERT_EQ(first.size(), 1u);
  ASSERT_EQ(second.size(), 1u);
  EXPECT_EQ(Describe(second[0]), Describe(first[0]));
}

TEST(SmartCollection, SwitchedOffMeansNoRecords) {
  ScopedFixtureRoot root("storage-desktop");
  // The fake would answer any call, so an empty result can come only from the switch.
  FakeSmartctl fake({{"*", FakeSmartctl::Answer("nvme.json", 0)}});
  SmartCollectionOptions options = With(fake);
  options.smartctl_enabled = [] { return false; };
  EXPECT_TRUE(CollectDiskSmartData(options).empty());
  // Switched off means that smartctl is not even started, not merely that its answers are dropped.
  EXPECT_TRUE(fake.Calls().empty());
}

// A stand-in for libcdi with two disks.
namespace fake_cdi {
struct Disk {
  std::u16string model, serial;
  int status, temperature;
};
// Serial S1 is also the one smartctl reports in the relabelling test; S0 matches nothing there.
const Disk kDisks[] = {{u"Fast Disk", u"S0", 1, 41}, {u"Slow Disk", u"S1", 0, 0}};
// Only the address is used, as a handle that is not null.
int handles = 0;
void* Create() { return &handles; }
void Destroy(void*) {}
void Init(void*, std::uint32_t) {}
int Update(void*, int) { return 0; }
int Count(void*) { return 2; }
int Bool(void*, int, int) { return 0; }
// The index goes unchecked into kDisks, so Count must not return more than the table holds. Codes
// without a case here read as 0.
int Int(void*, int index, int code) {
  if (code == 1) return kDisks[index].status;
  if (code == 6) return kDisks[index].temperature;
  return 0;
}
std::uint32_t Dword(void*, int, int) { return 7; }
// The returned pointers lead into kDisks, which lives as long as the program, so Free has nothing
// to release. A version that allocates its strings would need a real Free.
const char16_t* String(void*, int index, int code) {
  if (code == 2) return kDisks[index].model.c_str();
  if (code == 0) return kDisks[index].serial.c_str();
  return nullptr;
}
void Free(const char16_t*) {}

// Builds the reader from two callables: one hands over the filled function table in place of a
// loaded library, the other takes a wait and returns at once, so the tests lose no time.
std::unique_ptr<CdiSmartReader> MakeReader() {
  return std::make_unique<CdiSmartReader>(
      [] {
        auto library = std::make_unique<platform::CdiLibrary>();
        library->create_smart = Create;
        library->destroy_smart = Destroy;
        library->init_smart = Init;
        library->update_smart = Update;
        library->get_disk_count = Count;
        library->get_bool = Bool;
        library->get_int = Int;
        library->get_dword = Dword;
        library->get_string = String;
        library->free_string = Free;
        return library;
      },
      [](std::chrono::milliseconds) {});
}
}  // namespace fake_cdi

// The library knows its disks only by index, while smartctl is asked by device and so knows the
// mount point. The serial joins the two: S1 is reported for the disk mounted at /, so the
// library's second disk takes that label, and S0 finds no partner and stays Disk0.
TEST(SmartCollection, LibraryDisksAreRelabelledBySerial) {
  ScopedFixtureRoot root("storage-desktop");
  FakeSmartctl fake({{"\"-a -j /dev/nvme0n1\"",
                      "echo '{\"smart_status\":{\"passed\":true},\"serial_number\":\"S1\",\"model_name\":\"X\"}'"}});
  SmartCollectionOptions options = With(fake);
  options.make_cdi_reader = fake_cdi::MakeReader;
  const std::vector<DiskSmartData> records = CollectDiskSmartData(options);
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].drive_letter, "Disk0");
  EXPECT_EQ(records[0].device_model, "Fast Disk");
  EXPECT_EQ(records[0].health_status, "Good");
  EXPECT_EQ(records[0].temperature_celsius, 41);
  EXPECT_EQ(records[0].power_cycles, 7);
  EXPECT_EQ(records[0].ssd_life_left, 100);
  EXPECT_EQ(records[1].drive_letter, "/");         // the serial smartctl reports for /
  EXPECT_EQ(records[1].health_status, "Unknown");  // status without a verdict
  // The smartctl answer for this serial says passed, yet the record stays without a verdict:
  // health comes from the library, and the match changes the label.
  EXPECT_EQ(records[1].health_percentage, -1);
}

TEST(CdiSmartReader, AbsentLibraryGivesEmptyReadings) {
  CdiSmartReader reader;
  EXPECT_FALSE(reader.IsInitialized());
  EXPECT_EQ(reader.GetDiskCount(), 0);
  // Disk 0 is asked for although the count is 0; the reader returns an empty reading instead of
  // failing.
  EXPECT_TRUE(reader.ReadDisk(0).model.empty());
  EXPECT_FALSE(reader.ReadDiskForDrive("/").smart_available);
}

}  // namespace
}  // namespace vantorix::hardware
