/*
 * Feeds the database writers with fixture hardware and reads the rows back, by SQL or through the
 * loaders. The shared fixture opens a database and creates its tables before each test. Writes may
 * still sit in the queue when a call returns, so a test drains the queue before it queries. An
 * inventory snapshot needs an identity row, so tests that expect one call AddIdentity before
 * StoreInventoryToDatabase. The last two tests run without the fixture: one compares fingerprint
 * texts, the other calls the store with no database open.
 */
#include <sys/utsname.h>

#include <cctype>
#include <fstream>

#include <gtest/gtest.h>

#include "Bridge/browser/grpc-server/grpc_database_ops.h"
#include "Core/che/cloud_request.h"
#include "Core/database/db_operations_handler.h"
#include "Core/database/db_schema.h"
#include "Core/database/db_write_queue.h"
#include "Core/database/machine_identity_manager.h"
#include "Core/database/sqlite_manager.h"
#include "Core/hardware-monitoring/smart_collection.h"
#include "Core/hardware-monitoring/storage_devices.h"
#include "hardware-monitoring/fake_smartctl.h"
#include "support/facade_test.h"
#include "support/fixture_tree.h"

namespace vantorix::service {
namespace {

using Vantorix::Database::DbOperationsHandler;
using Vantorix::Database::DbRows;
using Vantorix::Database::DbWriteQueue;
using vantorix::testing::FakeSmartctl;
using vantorix::testing::ScopedFixtureRoot;
using vantorix::testing::TempFolder;

class StorageDatabaseTest : public Vantorix::Database::testing::FacadeTest {
 protected:
  // The tables can only be created once the database is open. A failed ASSERT here also keeps the
  // test body from running.
  void SetUp() override {
    FacadeTest::SetUp();
    ASSERT_TRUE(db()->Initialize(DbFile()).success);
    ASSERT_TRUE(Vantorix::Database::DatabaseSchema::CreateAllTables());
  }
  static DbOperationsHandler* db() { return DbOperationsHandler::GetInstance(); }
  // A failed ASSERT only returns from Drain: the calling test goes on, with the failure recorded.
  static void Drain() { ASSERT_TRUE(DbWriteQueue::GetInstance()->WaitForDrain(10000)); }
  // Each value comes back as text, which is why the expectations below read "100" or "16.0". When
  // the query fails, the SQL is printed and the rows are returned as they stand.
  static DbRows Query(const std::string& sql) {
    DbRows rows;
    EXPECT_TRUE(db()->QueryRows(sql, rows).success) << sql;
    return rows;
  }
  // The identity row as start-up writes it.
  static std::string AddIdentity() {
    // The row may still be queued when this returns, so the drain comes before the SELECT. An
    // empty result means that no row was found; callers assert against it.
    Vantorix::Database::MachineIdentityManager::InitializeMachineIdentity();
    Drain();
    const DbRows rows = Query("SELECT machine_id FROM machine_identity");
    return rows.empty() || rows.front().empty() ? std::string() : rows.front().front();
  }
};

TEST_F(StorageDatabaseTest, IdentityReadBackFillsEveryMemberFromItsOwnColumn) {
  ASSERT_FALSE(AddIdentity().empty());
  // Each column gets a value of its own, so a loader that swaps two columns or skips one fails a
  // comparison below. There is no WHERE clause: the whole table is updated.
  ASSERT_TRUE(db()->ExecuteBound(
                      "UPDATE machine_identity SET machine_id = 'm', company_name = 'co', user_name = 'u', "
                      "user_full_name = 'U F', computer_name = 'pc', hostname = 'h', installation_date = 17, "
                      "windows_product_id = 'wp', motherboard_serial = 'mb', cpu_id = 'cpu', primary_mac_address = "
                      "'mac', windows_version = 'wv', last_seen = 42, total_runtime_hours = 2.5, installer_version = "
                      "'iv', installation_type = 'it'",
                      {})
                  .success);
  const auto identity = GrpcDatabaseOps::LoadMachineIdentity();
  ASSERT_TRUE(identity.has_value());
  const std::vector<std::string> texts = {
      identity->machine_id,          identity->company_name,       identity->user_name,
      identity->user_full_name,      identity->computer_name,      identity->hostname,
      identity->windows_product_id,  identity->motherboard_serial, identity->cpu_id,
      identity->primary_mac_address, identity->windows_version,    identity->installer_version,
      identity->installation_type};
  EXPECT_EQ(texts,
            (std::vector<std::string>{"m", "co", "u", "U F", "pc", "h", "wp", "mb", "cpu", "mac", "wv", "iv", "it"}));
  EXPECT_EQ(identity->installation_date, 17);
  EXPECT_EQ(identity->last_seen, 42);
  EXPECT_DOUBLE_EQ(identity->total_runtime_hours, 2.5);
}

TEST_F(StorageDatabaseTest, SmartCollectionRowsLandInSmartData) {
  ScopedFixtureRoot root("storage-desktop");
  // The keys are the argument texts the fake answers to, one for each fixture disk. The second
  // argument of Answer differs (0, 64, 24), and all three disks must still give a row.
  FakeSmartctl fake({{"\"-a -j /dev/nvme0n1\"", FakeSmartctl::Answer("nvme.json", 0)},
                     {"\"-a -j /dev/sda\"", FakeSmartctl::Answer("sata_reallocated_pending.json", 64)},
                     {"\"-a -j /dev/sdb\"", FakeSmartctl::Answer("failing_disk.json", 24)}});
  hardware::SmartCollectionOptions options;
  // The fake is the only candidate, so the result does not depend on a smartctl installed on the
  // machine.
  options.reader.candidates = {fake.path()};
  options.smartctl_enabled = [] { return true; };
  const auto records = hardware::CollectDiskSmartData(options);
  // The count is taken from the call itself, before the drain, and not from the table.
  EXPECT_EQ(db()->StoreSmartData(records).rows_affected, 3);
  Drain();
  // drive_letter holds a mount point for the first two disks and the device name sdb for the
  // third. With 24 reallocated and 8 pending sectors the second disk is still Good at 100, while
  // the third is Bad at 0.
  const DbRows expected = {{"/", "Samsung SSD 980 PRO 1TB", "Good", "100", "41", "0", "0"},
                           {"/data", "WDC WD10EZEX-08WN4A0", "Good", "100", "38", "24", "8"},
                           {"sdb", "ST2000DM001-1CH164", "Bad", "0", "36", "65528", "4456"}};
  EXPECT_EQ(Query("SELECT drive_letter, device_model, health_status, health_percentage, temperature_celsius, "
                  "reallocated_sectors, pending_sectors FROM smart_data ORDER BY drive_letter"),
            expected);
}

// With smartctl off, the list comes from the system root alone, so a ScopedFixtureRoot must be
// alive during the call. The tree is read again on each call, which is how a disk added in between
// shows up.
std::vector<hardware::DiskInfo> FixtureDisks() {
  hardware::StorageEnumerator::Options options;
  options.smartctl_enabled = [] { return false; };
  hardware::StorageEnumerator enumerator(options);
  return enumerator.Enumerate(nullptr);
}

// A second USB disk beside sdb.
void AddFixtureDisk(const std::filesystem::path& root) {
  namespace fs = std::filesystem;
  // The entry for sdb is resolved to its real folder first, so that the copy lands beside that
  // folder and sys/block gets a link to it.
  const fs::path block = root / "sys" / "block";
  const fs::path sdb = fs::canonical(block / "sdb");
  const fs::path sdc = sdb.parent_path() / "sdc";
  fs::copy(sdb, sdc, fs::copy_options::recursive);
  // The copy still carries sdb's device number and model, so both are overwritten. The apostrophe
  // in the model serves the quoting check in the snapshot test.
  std::ofstream(sdc / "dev") << "8:32\n";
  std::ofstream(sdc / "device" / "model") << "Owner's Disk\n";
  fs::create_symlink(fs::relative(sdc, block), block / "sdc");
}

TEST_F(StorageDatabaseTest, TheStoredInventoryGivesTheCloudBucketKey) {
  ScopedFixtureRoot root("storage-desktop");
  ASSERT_FALSE(AddIdentity().empty());
  EXPECT_EQ(Vantorix::CHE::BuildHardwareBucketKey(), "cpu_unk_gpu_unk_unk");  // nothing stored yet
  hardware::CpuInfo cpu;
  cpu.name = "AMD Ryzen 7 5800X 8-Core Processor";
  hardware::GpuInfo gpu;  // no adapter: the writer stores "GPU Not Detected"
  const std::vector<hardware::DiskInfo> disks = FixtureDisks();
  // disks.back() below needs at least one element.
  ASSERT_FALSE(disks.empty());
  GrpcDatabaseOps::StoreInventoryToDatabase(cpu, gpu, {}, disks);
  Drain();
  // The writer leaves properties empty; the typed columns stand in. The
  // last disk with a type wins.
  std::string disk = disks.back().device_type;
  // The key has the type in lower case. The cast matters because tolower is undefined for a
  // negative char.
  for (char& c : disk) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  const std::string key = Vantorix::CHE::BuildHardwareBucketKey();
  // The CPU part is the first 12 characters of the name, in lower case with underscores for
  // spaces: "amd_ryzen_7_". The separator adds the second underscore before gpu. A stored "GPU Not
  // Detected" gives unk, as an empty inventory does.
  EXPECT_EQ(key, "cpu_amd_ryzen_7__gpu_unk_" + disk);
  EXPECT_TRUE(disk == "nvme" || disk == "ssd" || disk == "hdd" || disk == "external") << disk;
}

TEST_F(StorageDatabaseTest, InventorySnapshotOnlyWhenSomethingChanged) {
  ScopedFixtureRoot root("storage-desktop");
  const std::string machine_id = AddIdentity();
  ASSERT_FALSE(machine_id.empty());
  hardware::CpuInfo cpu;
  cpu.name = "Test CPU";
  cpu.cores = 8;
  cpu.threads = 16;
  hardware::GpuInfo gpu;  // no adapter
  hardware::MemoryInfo memory;
  memory.total_mb = 16384;

  std::vector<hardware::DiskInfo> disks = FixtureDisks();
  ASSERT_EQ(disks.size(), 3u);
  GrpcDatabaseOps::StoreInventoryToDatabase(cpu, gpu, memory, disks);
  Drain();
  // The first snapshot has nothing to be compared with, so change_detected is 0.
  EXPECT_EQ(Query("SELECT COUNT(*), MIN(change_detected), MIN(change_description) FROM hardware_inventory_snapshots"),
            (DbRows{{"1", "0", "Initial snapshot"}}));

  // The same hardware, enumerated anew, gives the same fingerprint, so no second row is written.
  GrpcDatabaseOps::StoreInventoryToDatabase(cpu, gpu, memory, FixtureDisks());
  Drain();
  EXPECT_EQ(Query("SELECT COUNT(*) FROM hardware_inventory_snapshots"), (DbRows{{"1"}}));

  // The new disk changes the disk count and the disk list in the fingerprint, and that is what
  // brings the second snapshot.
  AddFixtureDisk(root.root());
  disks = FixtureDisks();
  ASSERT_EQ(disks.size(), 4u);
  GrpcDatabaseOps::StoreInventoryToDatabase(cpu, gpu, memory, disks);
  Drain();
  EXPECT_EQ(Query("SELECT COUNT(*) FROM hardware_inventory_snapshots"), (DbRows{{"2"}}));

  const std::optional<HardwareSnapshot> latest = GrpcDatabaseOps::LoadLatestHardwareSnapshot();
  ASSERT_TRUE(latest.has_value());
  EXPECT_EQ(latest->machine_id, machine_id);
  const auto identity = GrpcDatabaseOps::LoadMachineIdentity();
  ASSERT_TRUE(identity.has_value());
  EXPECT_EQ(identity->machine_id, machine_id);
  EXPECT_TRUE(latest->change_detected);
  // The stored hash is the readable fingerprint text itself. It has to be built from the same four
  // inputs as were stored.
  EXPECT_EQ(latest->snapshot_hash, GrpcDatabaseOps::BuildFingerprint(cpu, gpu, memory, disks));
  EXPECT_EQ(latest->snapshot_id.size(), 32u);
  ASSERT_EQ(latest->components.size(), 3u + 4u + 1u);  // CPU, memory, GPU, four disks, OS
  int disk_entries = 0;
  for (const HardwareComponentEntry& entry : latest->components) {
    EXPECT_TRUE(entry.properties.isNull());
    if (entry.component_type == "Disk") {
      // Disk indexes run 0, 1, 2, 3 in list order and are counted apart from the other component
      // types.
      EXPECT_EQ(entry.component_index, disk_entries++);
    }
  }
  EXPECT_EQ(disk_entries, 4);

  const std::string id = latest->snapshot_id;
  EXPECT_EQ(Query("SELECT model FROM hardware_components WHERE snapshot_id = '" + id +
                  "' AND component_type = 'Disk' "
                  "AND component_id = 'sdc'"),
            (DbRows{{"Owner's Disk"}}));  // a quote in a device text is stored intact
  EXPECT_EQ(Query("SELECT model, vram_gb FROM hardware_components WHERE snapshot_id = '" + id +
                  "' AND component_type = 'GPU'"),
            (DbRows{{"GPU Not Detected", "0.0"}}));
  // 16384 MB / 1024 = 16.0 GB.
  EXPECT_EQ(Query("SELECT memory_capacity_gb FROM hardware_components WHERE snapshot_id = '" + id +
                  "' AND component_type = 'Memory'"),
            (DbRows{{"16.0"}}));
  // The expected OS values come from the running kernel, since the fixture root does not change
  // what uname answers.
  struct utsname uts {};
  ASSERT_EQ(::uname(&uts), 0);
  EXPECT_EQ(Query("SELECT os_architecture, os_build FROM hardware_components WHERE snapshot_id = '" + id +
                  "' AND component_type = 'OS'"),
            (DbRows{{uts.machine, uts.release}}));
  // The first snapshot and its components stay.
  EXPECT_EQ(Query("SELECT COUNT(*) FROM hardware_components"), (DbRows{{std::to_string(7 + 8)}}));
}

TEST_F(StorageDatabaseTest, NoIdentityMeansNoSnapshot) {
  hardware::CpuInfo cpu;
  // Without an identity row there is no machine_id to file a snapshot under, so the store writes
  // nothing and the loader returns no value.
  GrpcDatabaseOps::StoreInventoryToDatabase(cpu, {}, {}, {});
  Drain();
  EXPECT_EQ(Query("SELECT COUNT(*) FROM hardware_inventory_snapshots"), (DbRows{{"0"}}));
  EXPECT_FALSE(GrpcDatabaseOps::LoadLatestHardwareSnapshot().has_value());
}

TEST(InventoryFingerprint, Text) {
  hardware::CpuInfo cpu;
  cpu.name = "CPU X";
  cpu.cores = 6;
  cpu.threads = 12;
  hardware::GpuInfo gpu;
  hardware::MemoryInfo memory;
  memory.total_mb = 32768;
  // A GPU without a name keeps its place in the text, with an empty name and 0. An empty disk list
  // still writes its count.
  EXPECT_EQ(GrpcDatabaseOps::BuildFingerprint(cpu, gpu, memory, {}), "CPU:CPU X|6|12|RAM:32768|GPU:|0|DISKS:0|");
  gpu.name = "GPU Y";
  gpu.vram_total_mb = 8192;
  hardware::DiskInfo a, b;
  a.device_id = "/";
  a.total_gb = 476;
  b.device_id = "sdb";
  b.total_gb = 931;
  // Each disk adds device_id:total_gb after the count, so "/" with 476 GB gives "/:476|".
  EXPECT_EQ(GrpcDatabaseOps::BuildFingerprint(cpu, gpu, memory, {a, b}),
            "CPU:CPU X|6|12|RAM:32768|GPU:GPU Y|8192|DISKS:2|/:476|sdb:931|");
}

// A plain TEST: nothing opens a database here. In a shared process it relies on the fixture tests
// leaving none open.
TEST(InventoryStore, NotReadyWithoutADatabase) {
  EXPECT_FALSE(GrpcDatabaseOps::IsDatabaseReady());
  EXPECT_NO_THROW(GrpcDatabaseOps::StoreInventoryToDatabase({}, {}, {}, {}));
  EXPECT_FALSE(GrpcDatabaseOps::LoadLatestHardwareSnapshot().has_value());
}

}  // namespace
}  // namespace vantorix::service
