/*
 * Stores the hardware inventory as one snapshot row plus component rows, but only when it differs
 * from the newest stored one. StoreInventoryToDatabase reduces the inventory to a text with
 * BuildFingerprint, compares it with the newest snapshot_hash and returns early when they match.
 * Otherwise it needs the identity from LoadMachineId, then queues the snapshot row followed by
 * rows for CPU, memory, GPU, each disk and the system, tied together by one snapshot id.
 */
#include "Bridge/browser/grpc-server/grpc_database_ops.h"

#include <fmt/format.h>

#include "Core/database/db_operations_handler.h"
#include "Core/shared-utils/logger.h"
#include "Platform/os_version.h"
#include "Platform/random_id.h"

namespace vantorix::service {
namespace {

using Vantorix::Database::DbOperationsHandler;
using Vantorix::Database::DbParams;
using Vantorix::Database::DbResult;
using Vantorix::Database::DbRows;

// The newest snapshot row first; rows of the same second in the order they
// were written, so a change stored right after the first snapshot counts.
constexpr const char* kNewestHashSql =
    "SELECT snapshot_hash FROM hardware_inventory_snapshots ORDER BY timestamp DESC, rowid DESC LIMIT 1";

}  // namespace

// Example: CPU X with 8 cores and 16 threads, 16384 MB, GPU Y with 8192 MB and one 500 GB disk D0
// give "CPU:X|8|16|RAM:16384|GPU:Y|8192|DISKS:1|D0:500|". Changing this format makes each stored
// text differ, so the next run writes a new snapshot.
std::string GrpcDatabaseOps::BuildFingerprint(const hardware::CpuInfo& cpu, const hardware::GpuInfo& gpu,
                                              const hardware::MemoryInfo& memory,
                                              const std::vector<hardware::DiskInfo>& disks) {
  std::string text = fmt::format("CPU:{}|{}|{}|RAM:{}|GPU:{}|{}|DISKS:{}|", cpu.name, cpu.cores, cpu.threads,
                                 memory.total_mb, gpu.name, gpu.vram_total_mb, disks.size());
  // Disks are added in the order given, so the same disks listed in another order count as a
  // change.
  for (const hardware::DiskInfo& disk : disks) text += fmt::format("{}:{}|", disk.device_id, disk.total_gb);
  return text;
}

std::string GrpcDatabaseOps::LoadMachineId() {
  DbRows rows;
  const DbResult result =
      DbOperationsHandler::GetInstance()->QueryRows("SELECT machine_id FROM machine_identity LIMIT 1", rows);
  // A failed query and a missing row both give the empty string; the caller treats them alike.
  if (!result.success || rows.empty() || rows.front().empty()) return {};
  return rows.front().front();
}

void GrpcDatabaseOps::StoreInventoryToDatabase(const hardware::CpuInfo& cpu, const hardware::GpuInfo& gpu,
                                               const hardware::MemoryInfo& memory,
                                               const std::vector<hardware::DiskInfo>& disks) {
  try {
    // Tested before the handler is fetched and used.
    if (!IsDatabaseReady()) {
      VLOG_AT(Vantorix::GRPC_SERVER, Vantorix::LogLevel::ERROR, "Database not initialized, skipping inventory storage");
      return;
    }
    DbOperationsHandler* db = DbOperationsHandler::GetInstance();
    const std::string fingerprint = BuildFingerprint(cpu, gpu, memory, disks);

    DbRows rows;
    const DbResult newest = db->QueryRows(kNewestHashSql, rows);
    // A failed read counts as no earlier snapshot, so the new row is then marked "Initial
    // snapshot" with change_detected 0.
    const bool first = !newest.success || rows.empty() || rows.front().empty();
    if (first) {
      VLOG_AT(Vantorix::GRPC_SERVER, Vantorix::LogLevel::INFO, "First hardware inventory snapshot being created.");
    } else if (rows.front().front() == fingerprint) {
      return;
    } else {
      VLOG_AT(Vantorix::GRPC_SERVER, Vantorix::LogLevel::INFO,
              "Hardware change detected! Creating new inventory snapshot.");
    }

    // Looked up only once a new snapshot is due, and before anything is queued, so a missing
    // identity leaves no partial snapshot.
    const std::string machine_id = LoadMachineId();
    if (machine_id.empty()) {
      VLOG_AT(Vantorix::GRPC_SERVER, Vantorix::LogLevel::ERROR,
              "No machine_identity found. It should be created by MachineIdentityManager at startup.");
      return;
    }

    const platform::OsVersion os = platform::GetOsVersion();
    // Random, not clock-derived: a monotonic reading repeats after a reboot,
    // and a repeated id would attach the new components to an old snapshot.
    const std::string snapshot_id = platform::RandomHexId();
    // Whole seconds, so two snapshots can share a timestamp; the rowid in kNewestHashSql settles
    // which is newer.
    const std::int64_t now = Vantorix::SystemClock().UnixSeconds();

    // Every value is bound: model and serial texts come from device firmware.
    db->ExecuteQueuedBound(
        "INSERT INTO hardware_inventory_snapshots "
        "(snapshot_id, machine_id, timestamp, snapshot_hash, change_detected, change_description) "
        "VALUES (?, ?, ?, ?, ?, ?)",
        DbParams{snapshot_id, machine_id, now, fingerprint, std::int64_t{first ? 0 : 1},
                 std::string(first ? "Initial snapshot" : "Hardware change detected")});
    VLOG_AT(Vantorix::GRPC_SERVER, Vantorix::LogLevel::INFO, "Hardware snapshot created: {}", snapshot_id);

    db->ExecuteQueuedBound(
        "INSERT INTO hardware_components (snapshot_id, component_type, component_id, model, core_count, thread_count) "
        "VALUES (?, 'CPU', 'CPU0', ?, ?, ?)",
        DbParams{snapshot_id, cpu.name, std::int64_t{cpu.cores}, std::int64_t{cpu.threads}});
    // Dividing by 1024.0 keeps the fraction: 16384 MB is stored as 16.0 and 1536 MB as 1.5.
    db->ExecuteQueuedBound(
        "INSERT INTO hardware_components (snapshot_id, component_type, component_id, memory_capacity_gb) "
        "VALUES (?, 'Memory', 'MEMORY', ?)",
        DbParams{snapshot_id, static_cast<double>(memory.total_mb) / 1024.0});
    // The placeholder name goes into this row only; the fingerprint keeps the empty name, so a GPU
    // that appears later is seen as a change.
    db->ExecuteQueuedBound(
        "INSERT INTO hardware_components (snapshot_id, component_type, component_id, model, vram_gb) "
        "VALUES (?, 'GPU', 'GPU0', ?, ?)",
        DbParams{snapshot_id, gpu.name.empty() ? std::string("GPU Not Detected") : gpu.name,
                 static_cast<double>(gpu.vram_total_mb) / 1024.0});
    // Summed only for the log line below.
    double total_disk_gb = 0;
    // The position in the list becomes component_index, starting at 0, so it follows the caller's
    // order. With no disks, no disk row is queued.
    for (std::size_t i = 0; i < disks.size(); ++i) {
      const hardware::DiskInfo& disk = disks[i];
      total_disk_gb += disk.total_gb;
      db->ExecuteQueuedBound(
          "INSERT INTO hardware_components (snapshot_id, component_type, component_id, component_index, "
          "manufacturer, model, serial_number, disk_capacity_gb, disk_type, interface) "
          "VALUES (?, 'Disk', ?, ?, ?, ?, ?, ?, ?, ?)",
          DbParams{snapshot_id, disk.device_id, static_cast<std::int64_t>(i), disk.manufacturer, disk.model,
                   disk.serial_number, std::int64_t{disk.total_gb}, disk.device_type, disk.interface_type});
    }
    // The system's version is stored but is not part of the fingerprint, so an update of it alone
    // writes no snapshot.
    db->ExecuteQueuedBound(
        "INSERT INTO hardware_components (snapshot_id, component_type, component_id, os_version, os_build, "
        "os_architecture) VALUES (?, 'OS', 'OS', ?, ?, ?)",
        DbParams{snapshot_id, os.name, os.build, os.architecture});

    VLOG_AT(Vantorix::GRPC_SERVER, Vantorix::LogLevel::INFO,
            "Hardware components stored: CPU={}, RAM={}MB, GPU={} ({}MB), Disks={} ({:g}GB total)", cpu.name,
            memory.total_mb, gpu.name, gpu.vram_total_mb, disks.size(), total_disk_gb);
  } catch (const std::exception& e) {
    VLOG_AT(Vantorix::GRPC_SERVER, Vantorix::LogLevel::ERROR, "Warning: Failed to store inventory: {}", e.what());
  } catch (...) {
    // Catches thrown objects that do not derive from std::exception, so that they do not reach the
    // caller either.
    VLOG_AT(Vantorix::GRPC_SERVER, Vantorix::LogLevel::ERROR, "Warning: Failed to store inventory: unknown error");
  }
}

}  // namespace vantorix::service
