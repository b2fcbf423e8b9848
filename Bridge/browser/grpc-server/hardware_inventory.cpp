// The hardware inventory RPC, the inventory store, the disk refresh with reset
// and the network telemetry JSON view.

#include <fmt/format.h>
#include <grpcpp/support/status.h>

#include "Bridge/browser/grpc-server/grpc_database_ops.h"
#include "Bridge/browser/grpc-server/grpc_server.h"
#include "Core/hardware-monitoring/storage_devices.h"
#include "Core/shared-utils/json_writer.h"
#include "Core/shared-utils/logger.h"
#include "proto/hardware_service.pb.h"
#include "proto/message_json.h"
#include "proto/telemetry.pb.h"

namespace vantorix::service {
namespace {

using Vantorix::GRPC_SERVER;

// Returns a reference to the argument or to the static string, so the result must not be kept
// longer than the argument lives. The static makes the fallback valid at any time.
const std::string& OrUnknown(const std::string& text) {
  static const std::string kUnknown = "Unknown";
  return text.empty() ? kUnknown : text;
}

// Component properties are a map of strings, so booleans are written as text.
const char* Flag(bool value) { return value ? "true" : "false"; }

// AppendJsonString writes the quotes and escapes the message, so quotes in an exception text
// cannot break the object. The message timeout gives {"error":"timeout"}.
std::string ErrorJson(const std::string& message) {
  std::string out = "{\"error\":";
  Vantorix::AppendJsonString(out, message);
  out += "}";
  return out;
}

}  // namespace

// Adds the components in a fixed order: CPU, GPU if there is one, memory, one per disk,
// motherboard. Context and request are unused, which is why GrpcServer can call this with freshly
// made ones.
grpc::Status HardwareMonitorServiceImpl::GetHardwareInventory(grpc::ServerContext*, const GetHardwareInventoryRequest*,
                                                              GetHardwareInventoryResponse* response) {
  // The mutable accessor creates the inventory, so has_current_inventory is true for the caller
  // from here on.
  HardwareInventory* inventory = response->mutable_current_inventory();
  FillCurrentTimestamp(inventory->mutable_timestamp());

  const hardware::CpuInfo cpu = hardware_monitor_->GetCpuInfo();
  // This pointer is used again at the end, after more components were added. That works because a
  // repeated message field keeps its elements in place when it grows.
  HardwareComponent* cpu_component = inventory->add_components();
  cpu_component->set_component_type("CPU");
  cpu_component->set_model(cpu.name);
  {
    auto& p = *cpu_component->mutable_properties();
    p["cores"] = std::to_string(cpu.cores);
    p["threads"] = std::to_string(cpu.threads);
    // Written in MHz with six decimals: 3600 becomes "3600.000000".
    p["base_frequency"] = fmt::format("{:.6f}", cpu.base_frequency_mhz);
    p["l1Cache"] = cpu.l1_cache;
    p["l2Cache"] = cpu.l2_cache;
    p["l3Cache"] = cpu.l3_cache;
    p["socket_designation"] = cpu.socket_designation;
    p["manufacturing_process"] = cpu.manufacturing_process;
    p["stepping"] = cpu.stepping;
    // Left out when empty, whereas the texts above are stored even when they are empty.
    if (!cpu.die_size.empty()) p["die_size"] = cpu.die_size;
  }

  const hardware::GpuInfo gpu = hardware_monitor_->GetGpuInfo();
  // An empty name means no GPU was found, and then the inventory has no GPU component at all.
  if (!gpu.name.empty()) {
    HardwareComponent* c = inventory->add_components();
    c->set_component_type("GPU");
    c->set_model(gpu.name);
    auto& p = *c->mutable_properties();
    p["memory_mb"] = std::to_string(gpu.vram_total_mb);
    p["vram_type"] = gpu.vram_type;
    p["driver_version"] = gpu.driver_version;
    p["pcie_generation"] = std::to_string(gpu.pcie_generation);
    p["pcie_lanes"] = std::to_string(gpu.pcie_lanes);
    p["bus_width"] = std::to_string(gpu.bus_width);
    p["driver_installed"] = Flag(gpu.driver_installed);
    p["data_source"] = std::string(hardware::DataSourceName(gpu.data_source));
    if (!gpu.driver_status_message.empty()) p["driver_status"] = gpu.driver_status_message;
  }

  const hardware::MemoryInfo memory = hardware_monitor_->GetMemoryInfo();
  HardwareComponent* mem = inventory->add_components();
  mem->set_component_type("Memory");
  (*mem->mutable_properties())["total_mb"] = std::to_string(memory.total_mb);

  // Takes the service's cached disk list, while StoreInventoryToDatabase asks the monitor itself,
  // so the two can differ for a while.
  for (const auto& d : GetCachedDiskInfo()) {
    HardwareComponent* c = inventory->add_components();
    c->set_component_type("Storage");
    c->set_manufacturer(d.manufacturer);
    // A disk that reports no model is shown under its device id: with device_id "sda" the model is
    // "sda".
    c->set_model(d.model.empty() ? d.device_id : d.model);
    c->set_serial_number(d.serial_number);
    auto& p = *c->mutable_properties();
    p["total_gb"] = std::to_string(d.total_gb);
    p["type"] = d.device_type;
    p["drive_letter"] = d.device_id;
    p["interface"] = d.interface_type;
    p["firmware"] = d.firmware_version;
  }

  const hardware::MotherboardInfo board = hardware_monitor_->GetMotherboardInfo();
  HardwareComponent* mb = inventory->add_components();
  mb->set_component_type("Motherboard");
  // Empty board texts become "Unknown", unlike those of the CPU, GPU and disks, which are passed
  // on as they are.
  mb->set_manufacturer(OrUnknown(board.manufacturer));
  mb->set_model(OrUnknown(board.model));
  {
    auto& p = *mb->mutable_properties();
    p["bios_version"] = OrUnknown(board.bios_version);
    p["bios_date"] = OrUnknown(board.bios_date);
    p["socket"] = OrUnknown(board.socket);
    // The fallback here is "ATX" and not "Unknown", so this value alone does not show that the
    // board reported it.
    p["form_factor"] = board.form_factor.empty() ? "ATX" : board.form_factor;
    p["superio_chip"] = OrUnknown(board.superio_chip);
    p["motherboard_serial"] = OrUnknown(board.motherboard_serial);
    p["motherboard_part_number"] = OrUnknown(board.motherboard_part_number);
    p["motherboard_version"] = OrUnknown(board.motherboard_version);
    p["smbios_version"] = OrUnknown(board.smbios_version);
    p["smbios_major_version"] = OrUnknown(board.smbios_major_version);
    p["smbios_minor_version"] = OrUnknown(board.smbios_minor_version);
    p["rgb_supported"] = Flag(board.rgb_supported);
    // The modes are joined with commas and no spaces, so two modes a and b give "a,b". Without
    // modes the key is absent.
    if (!board.rgb_available_modes.empty()) {
      std::string modes;
      for (std::size_t i = 0; i < board.rgb_available_modes.size(); ++i) {
        if (i) modes += ",";
        modes += board.rgb_available_modes[i];
      }
      p["rgb_available_modes"] = modes;
    }
  }

  // The counts below use the cpu and board copies taken earlier, so this call does not change
  // them.
  hardware_monitor_->StartSensorCycle();
  // The CPU's sensor_count is calculated from the cores, not counted: 8 cores give 8 * 3 + 4 = 28.
  // The board's counts are the real lengths of its lists. An exception here is logged, and the
  // components filled so far are still returned with OK.
  try {
    (*cpu_component->mutable_properties())["sensor_count"] = std::to_string(cpu.cores * 3 + 4);
    auto& p = *mb->mutable_properties();
    p["voltage_sensor_count"] = std::to_string(board.voltage_sensors.size());
    p["temperature_sensor_count"] = std::to_string(board.temperature_sensors.size());
    p["fan_sensor_count"] = std::to_string(board.fans.size());
  } catch (const std::exception& e) {
    VLOG_ERROR(GRPC_SERVER, "[{}] [Inventory] Failed to get sensor metadata: {}", Vantorix::FormatLocalTimestamp(),
               e.what());
  }
  return grpc::Status::OK;
}

// Failures are logged and not reported to the caller, so a return does not prove that anything was
// stored. The motherboard is not part of what is written.
void HardwareMonitorServiceImpl::StoreInventoryToDatabase() {
  try {
    // Checked before the hardware queries, so they are not made for nothing. Nothing is queued for
    // later; a caller has to try again.
    if (!GrpcDatabaseOps::IsDatabaseReady()) return;
    const hardware::CpuInfo cpu = hardware_monitor_->GetCpuInfo();
    const hardware::GpuInfo gpu = hardware_monitor_->GetGpuInfo();
    const hardware::MemoryInfo memory = hardware_monitor_->GetMemoryInfo();
    const std::vector<hardware::DiskInfo> disks = hardware_monitor_->GetStorageInfo();
    GrpcDatabaseOps::StoreInventoryToDatabase(cpu, gpu, memory, disks);
    VLOG_INFO(GRPC_SERVER, "[{}] Hardware inventory stored to database (RAM: {}MB, GPU VRAM: {}MB, Disks: {})",
              Vantorix::FormatLocalTimestamp(), memory.total_mb, gpu.vram_total_mb, disks.size());
  } catch (const std::exception& e) {
    VLOG_ERROR(GRPC_SERVER, "[{}] Warning: Failed to store hardware inventory: {}", Vantorix::FormatLocalTimestamp(),
               e.what());
  }
}

// The lower caches are reset before the list is marked old. In the other order, a reader in
// between could fetch the old data again and give it a new time.
void HardwareMonitorServiceImpl::RefreshDiskDataWithReset() {
  try {
    hardware::ResetDiskCaches();
    {
      // The mutex covers only the timestamp; the cache reset above runs without it.
      std::lock_guard<std::mutex> lock(disk_info_mutex_);
      // Moves the time back an hour so that the list counts as old, without touching the list
      // itself. Clock durations are signed, so the subtraction also works in the first hour after
      // boot.
      disk_info_updated_at_ = std::chrono::steady_clock::now() - std::chrono::seconds(3600);
    }
    VLOG_DEBUG(GRPC_SERVER, "Disk cache invalidated with baseline reset for immediate refresh");
  } catch (const std::exception& e) {
    VLOG_ERROR(GRPC_SERVER, "[{}] Error refreshing disk data with reset: {}", Vantorix::FormatLocalTimestamp(),
               e.what());
  } catch (...) {
    VLOG_ERROR(GRPC_SERVER, "[{}] Unknown error refreshing disk data with reset", Vantorix::FormatLocalTimestamp());
  }
}

// Works on a copy of the cached snapshot. A conversion that fails and a standard exception both
// yield an object with an "error" key, so the caller has to look for that key.
std::string HardwareMonitorServiceImpl::GetNetworkTelemetryJson() {
  try {
    const TelemetrySnapshot snapshot = GetCachedNetworkSnapshot();
    std::string json;
    std::string error;
    if (MessageToJson(snapshot, &json, &error)) return json;
    return ErrorJson("JSON conversion failed: " + error);
  } catch (const std::exception& e) {
    return ErrorJson(e.what());
  }
}

}  // namespace vantorix::service
