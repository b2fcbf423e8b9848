#include "Bridge/browser/grpc-server/grpc_database_ops.h"

#include <fmt/format.h>

#include <chrono>
#include <ctime>

#include "Core/database/db_operations_handler.h"
#include "Core/shared-utils/logger.h"
#include "Platform/os_version.h"

namespace vantorix::service {
namespace {

using Vantorix::GRPC_SERVER;
using Vantorix::Database::DbOperationsHandler;
using Vantorix::Database::DbParams;
using Vantorix::Database::DbRows;

// "[YYYY-MM-DD HH:MM:SS.mmm] " of the store's records.
std::string StorePrefix() {
  const auto now = std::chrono::system_clock::now();
  const std::time_t t = std::chrono::system_clock::to_time_t(now);
  std::tm local{};
  localtime_r(&t, &local);
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
  return fmt::format("[{:04}-{:02}-{:02} {:02}:{:02}:{:02}.{:03}] ", local.tm_year + 1900, local.tm_mon + 1,
                     local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec, ms);
}

// A double in the stream's default form (six significant digits).
std::string DefaultForm(double value) { return fmt::format("{:g}", value); }

}  // namespace

bool GrpcDatabaseOps::IsDatabaseReady() {
  try {
    return DbOperationsHandler::GetInstance()->IsInitialized();
  } catch (...) {
    return false;
  }
}

std::string GrpcDatabaseOps::BuildFingerprint(const hardware::CpuInfo& cpu, const hardware::GpuInfo& gpu,
                                              const hardware::MemoryInfo& memory,
                                              const std::vector<hardware::DiskInfo>& disks) {
  std::string text = fmt::format("CPU:{}|{}|{}|RAM:{}|GPU:{}|{}|DISKS:{}|", cpu.name, cpu.cores, cpu.threads,
                                 memory.total_mb, gpu.name, gpu.vram_total_mb, disks.size());
  for (const auto& d : disks) text += fmt::format("{}:{}|", d.device_id, d.total_gb);
  return text;
}

void GrpcDatabaseOps::StoreInventoryToDatabase(const hardware::CpuInfo& cpu, const hardware::GpuInfo& gpu,
                                               const hardware::MemoryInfo& memory,
                                               const std::vector<hardware::DiskInfo>& disks) {
  try {
    DbOperationsHandler* db = DbOperationsHandler::GetInstance();
    if (!db->IsInitialized()) {
      VLOG_ERROR(GRPC_SERVER, "{}Database not initialized, skipping inventory storage", StorePrefix());
      return;
    }
    const std::string fingerprint = BuildFingerprint(cpu, gpu, memory, disks);
    DbRows rows;
    const auto latest =
        db->QueryRows("SELECT snapshot_hash FROM hardware_inventory_snapshots ORDER BY timestamp DESC LIMIT 1", rows);
    const bool first = !latest.success || rows.empty() || rows[0].empty();
    if (first) {
      VLOG_INFO(GRPC_SERVER, "{}First hardware inventory snapshot being created.", StorePrefix());
    } else if (rows[0][0] == fingerprint) {
      return;
    } else {
      VLOG_INFO(GRPC_SERVER, "{}Hardware change detected! Creating new inventory snapshot.", StorePrefix());
    }

    DbRows identity;
    const auto id_result = db->QueryRows("SELECT machine_id FROM machine_identity LIMIT 1", identity);
    if (!id_result.success || identity.empty() || identity[0].empty()) {
      VLOG_ERROR(GRPC_SERVER,
                 "{}No machine_identity found. It should be created by MachineIdentityManager at startup.",
                 StorePrefix());
      return;
    }
    const std::string machine_id = identity[0][0];
    const platform::OsVersion os = platform::GetOsVersion();
    const std::string snapshot_id = std::to_string(std::chrono::steady_clock::now().time_since_epoch().count());
    const std::int64_t now_s =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();

    db->ExecuteQueuedBound(
        "INSERT INTO hardware_inventory_snapshots (snapshot_id, machine_id, timestamp, snapshot_hash, "
        "change_detected, change_description) VALUES (?, ?, ?, ?, ?, ?)",
        DbParams{snapshot_id, machine_id, now_s, fingerprint, std::int64_t{first ? 0 : 1},
                 std::string(first ? "Initial snapshot" : "Hardware change detected")});
    VLOG_INFO(GRPC_SERVER, "{}Hardware snapshot created: {}", StorePrefix(), snapshot_id);

    db->ExecuteQueuedBound(
        "INSERT INTO hardware_components (snapshot_id, component_type, component_id, model, core_count, "
        "thread_count) VALUES (?, 'CPU', 'CPU0', ?, ?, ?)",
        DbParams{snapshot_id, cpu.name, std::int64_t{cpu.cores}, std::int64_t{cpu.threads}});
    db->ExecuteQueuedBound(
        "INSERT INTO hardware_components (snapshot_id, component_type, component_id, memory_capacity_gb) "
        "VALUES (?, 'Memory', 'MEMORY', ?)",
        DbParams{snapshot_id, memory.total_mb / 1024.0});
    db->ExecuteQueuedBound(
        "INSERT INTO hardware_components (snapshot_id, component_type, component_id, model, vram_gb) "
        "VALUES (?, 'GPU', 'GPU0', ?, ?)",
        DbParams{snapshot_id, gpu.name.empty() ? std::string("GPU Not Detected") : gpu.name,
                 gpu.vram_total_mb / 1024.0});
    double total_gb = 0;
    for (std::size_t i = 0; i < disks.size(); ++i) {
      const auto& d = disks[i];
      total_gb += d.total_gb;
      db->ExecuteQueuedBound(
          "INSERT INTO hardware_components (snapshot_id, component_type, component_id, component_index, "
          "manufacturer, model, serial_number, disk_capacity_gb, disk_type, interface) "
          "VALUES (?, 'Disk', ?, ?, ?, ?, ?, ?, ?, ?)",
          DbParams{snapshot_id, d.device_id, static_cast<std::int64_t>(i), d.manufacturer, d.model, d.serial_number,
                   std::int64_t{d.total_gb}, d.device_type, d.interface_type});
    }
    db->ExecuteQueuedBound(
        "INSERT INTO hardware_components (snapshot_id, component_type, component_id, os_version, os_build, "
        "os_architecture) VALUES (?, 'OS', 'OS', ?, ?, ?)",
        DbParams{snapshot_id, os.name, os.build, os.architecture.empty() ? std::string("x64") : os.architecture});
    VLOG_INFO(GRPC_SERVER, "{}Hardware components stored: CPU={}, RAM={}MB, GPU={} ({}MB), Disks={} ({}GB total)",
              StorePrefix(), cpu.name, memory.total_mb, gpu.name, gpu.vram_total_mb, disks.size(),
              DefaultForm(total_gb));
  } catch (const std::exception& e) {
    VLOG_ERROR(GRPC_SERVER, "{}Warning: Failed to store inventory: {}", StorePrefix(), e.what());
  } catch (...) {
    VLOG_ERROR(GRPC_SERVER, "{}Warning: Failed to store inventory: unknown exception", StorePrefix());
  }
}

}  // namespace vantorix::service
