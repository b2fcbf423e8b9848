#include "Bridge/browser/grpc-server/grpc_database_ops.h"

#include <iterator>
#include <memory>
#include <type_traits>
#include <variant>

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

std::int64_t ParseInt64(const std::string& text) {
  try {
    return text.empty() ? 0 : std::stoll(text);
  } catch (const std::exception&) {
    return 0;
  }
}

Json::Value ParseProperties(const std::string& text) {
  if (text.empty()) return Json::Value();
  Json::CharReaderBuilder builder;
  const std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  Json::Value value;
  std::string errors;
  if (!reader->parse(text.data(), text.data() + text.size(), &value, &errors)) return Json::Value();
  return value;
}

double ParseDouble(const std::string& text) {
  try {
    return text.empty() ? 0.0 : std::stod(text);
  } catch (const std::exception&) {
    return 0.0;
  }
}

// The columns of machine_identity that LoadMachineIdentity reads, in query
// order, each with the member it fills.
using Vantorix::Database::MachineIdentity;
struct IdentityColumn {
  const char* name;
  std::variant<std::string MachineIdentity::*, std::int64_t MachineIdentity::*, double MachineIdentity::*> member;
};
const IdentityColumn kIdentityColumns[] = {
    {"machine_id", &MachineIdentity::machine_id},
    {"company_name", &MachineIdentity::company_name},
    {"user_name", &MachineIdentity::user_name},
    {"user_full_name", &MachineIdentity::user_full_name},
    {"computer_name", &MachineIdentity::computer_name},
    {"hostname", &MachineIdentity::hostname},
    {"installation_date", &MachineIdentity::installation_date},
    {"windows_product_id", &MachineIdentity::windows_product_id},
    {"motherboard_serial", &MachineIdentity::motherboard_serial},
    {"cpu_id", &MachineIdentity::cpu_id},
    {"primary_mac_address", &MachineIdentity::primary_mac_address},
    {"windows_version", &MachineIdentity::windows_version},
    {"last_seen", &MachineIdentity::last_seen},
    {"total_runtime_hours", &MachineIdentity::total_runtime_hours},
    {"installer_version", &MachineIdentity::installer_version},
    {"installation_type", &MachineIdentity::installation_type},
};

// A column's text into its member; an unreadable number reads as 0.
void ReadColumn(const IdentityColumn& column, const std::string& text, MachineIdentity& identity) {
  std::visit(
      [&](auto member) {
        auto& field = identity.*member;
        using Field = std::remove_reference_t<decltype(field)>;
        if constexpr (std::is_same_v<Field, std::string>) {
          field = text;
        } else if constexpr (std::is_same_v<Field, double>) {
          field = ParseDouble(text);
        } else {
          field = ParseInt64(text);
        }
      },
      column.member);
}

// The newest snapshot row first; rows of the same second in the order they
// were written, so a change stored right after the first snapshot counts.
constexpr const char* kNewestHashSql =
    "SELECT snapshot_hash FROM hardware_inventory_snapshots ORDER BY timestamp DESC, rowid DESC LIMIT 1";

}  // namespace

bool GrpcDatabaseOps::IsDatabaseReady() {
  try {
    DbOperationsHandler* handler = DbOperationsHandler::GetInstance();
    return handler != nullptr && handler->IsInitialized();
  } catch (...) {
    return false;
  }
}

std::string GrpcDatabaseOps::BuildFingerprint(const hardware::CpuInfo& cpu, const hardware::GpuInfo& gpu,
                                              const hardware::MemoryInfo& memory,
                                              const std::vector<hardware::DiskInfo>& disks) {
  std::string text = fmt::format("CPU:{}|{}|{}|RAM:{}|GPU:{}|{}|DISKS:{}|", cpu.name, cpu.cores, cpu.threads,
                                 memory.total_mb, gpu.name, gpu.vram_total_mb, disks.size());
  for (const hardware::DiskInfo& disk : disks) text += fmt::format("{}:{}|", disk.device_id, disk.total_gb);
  return text;
}

std::string GrpcDatabaseOps::LoadMachineId() {
  DbRows rows;
  const DbResult result =
      DbOperationsHandler::GetInstance()->QueryRows("SELECT machine_id FROM machine_identity LIMIT 1", rows);
  if (!result.success || rows.empty() || rows.front().empty()) return {};
  return rows.front().front();
}

void GrpcDatabaseOps::StoreInventoryToDatabase(const hardware::CpuInfo& cpu, const hardware::GpuInfo& gpu,
                                               const hardware::MemoryInfo& memory,
                                               const std::vector<hardware::DiskInfo>& disks) {
  try {
    if (!IsDatabaseReady()) {
      VLOG_AT(Vantorix::GRPC_SERVER, Vantorix::LogLevel::ERROR, "Database not initialized, skipping inventory storage");
      return;
    }
    DbOperationsHandler* db = DbOperationsHandler::GetInstance();
    const std::string fingerprint = BuildFingerprint(cpu, gpu, memory, disks);

    DbRows rows;
    const DbResult newest = db->QueryRows(kNewestHashSql, rows);
    const bool first = !newest.success || rows.empty() || rows.front().empty();
    if (first) {
      VLOG_AT(Vantorix::GRPC_SERVER, Vantorix::LogLevel::INFO, "First hardware inventory snapshot being created.");
    } else if (rows.front().front() == fingerprint) {
      return;
    } else {
      VLOG_AT(Vantorix::GRPC_SERVER, Vantorix::LogLevel::INFO,
              "Hardware change detected! Creating new inventory snapshot.");
    }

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
    db->ExecuteQueuedBound(
        "INSERT INTO hardware_components (snapshot_id, component_type, component_id, memory_capacity_gb) "
        "VALUES (?, 'Memory', 'MEMORY', ?)",
        DbParams{snapshot_id, static_cast<double>(memory.total_mb) / 1024.0});
    db->ExecuteQueuedBound(
        "INSERT INTO hardware_components (snapshot_id, component_type, component_id, model, vram_gb) "
        "VALUES (?, 'GPU', 'GPU0', ?, ?)",
        DbParams{snapshot_id, gpu.name.empty() ? std::string("GPU Not Detected") : gpu.name,
                 static_cast<double>(gpu.vram_total_mb) / 1024.0});
    double total_disk_gb = 0;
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
    VLOG_AT(Vantorix::GRPC_SERVER, Vantorix::LogLevel::ERROR, "Warning: Failed to store inventory: unknown error");
  }
}

std::optional<Vantorix::Database::MachineIdentity> GrpcDatabaseOps::LoadMachineIdentity() {
  try {
    if (!IsDatabaseReady()) return std::nullopt;
    DbRows rows;
    static const std::string sql = [] {
      std::string text = "SELECT ";
      for (std::size_t i = 0; i < std::size(kIdentityColumns); ++i) {
        text += std::string(i ? ", " : "") + kIdentityColumns[i].name;
      }
      return text + " FROM machine_identity LIMIT 1";
    }();
    const DbResult result = DbOperationsHandler::GetInstance()->QueryRows(sql, rows);
    if (!result.success || rows.empty() || rows.front().size() < std::size(kIdentityColumns)) return std::nullopt;
    const std::vector<std::string>& row = rows.front();
    Vantorix::Database::MachineIdentity identity;
    for (std::size_t i = 0; i < std::size(kIdentityColumns); ++i) ReadColumn(kIdentityColumns[i], row[i], identity);
    return identity;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

std::optional<HardwareSnapshot> GrpcDatabaseOps::LoadLatestHardwareSnapshot() {
  try {
    if (!IsDatabaseReady()) return std::nullopt;
    const std::optional<Vantorix::Database::MachineIdentity> identity = LoadMachineIdentity();
    if (!identity) return std::nullopt;
    const std::string& machine_id = identity->machine_id;
    DbOperationsHandler* db = DbOperationsHandler::GetInstance();
    DbRows rows;
    DbResult result = db->QueryRowsBound(
        "SELECT snapshot_id, machine_id, timestamp, snapshot_hash, change_detected FROM hardware_inventory_snapshots "
        "WHERE machine_id = ? ORDER BY timestamp DESC, rowid DESC LIMIT 1",
        DbParams{machine_id}, rows);
    if (!result.success || rows.empty() || rows.front().size() < 5) return std::nullopt;
    HardwareSnapshot snapshot;
    const std::vector<std::string>& row = rows.front();
    snapshot.snapshot_id = row[0];
    snapshot.machine_id = row[1];
    snapshot.timestamp = ParseInt64(row[2]);
    snapshot.snapshot_hash = row[3];
    snapshot.change_detected = row[4] != "0";

    DbRows components;
    result = db->QueryRowsBound(
        "SELECT component_type, component_index, properties FROM hardware_components WHERE snapshot_id = ?",
        DbParams{snapshot.snapshot_id}, components);
    if (result.success) {
      for (const std::vector<std::string>& component : components) {
        if (component.size() < 3) continue;
        HardwareComponentEntry entry;
        entry.component_type = component[0];
        entry.component_index = static_cast<int>(ParseInt64(component[1]));
        entry.properties = ParseProperties(component[2]);
        snapshot.components.push_back(std::move(entry));
      }
    }
    return snapshot;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

}  // namespace vantorix::service
