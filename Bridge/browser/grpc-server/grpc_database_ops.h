#pragma once
// GrpcDatabaseOps: the hardware inventory in hardware_inventory_snapshots and
// hardware_components. A snapshot is written only when the inventory's
// fingerprint differs from the newest stored one; the read-back gives the
// newest snapshot of this machine with its components.
//
// Thread safety: every operation may be called from any thread; reads go
// through the database facade's lock, writes are queued for its writer thread
// (the snapshot row before its component rows). Nothing here throws.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <json/json.h>

#include "Core/database/machine_identity_manager.h"
#include "Core/hardware-monitoring/cpu_info.h"
#include "Core/hardware-monitoring/disk_info.h"
#include "Core/hardware-monitoring/gpu_info.h"
#include "Core/hardware-monitoring/memory_info.h"
#include "Core/shared-utils/clock.h"

namespace vantorix::service {

struct HardwareComponentEntry {
  std::string component_type;
  int component_index = 0;
  Json::Value properties;  // null when the column is empty or not valid JSON
};

struct HardwareSnapshot {
  std::string snapshot_id;
  std::string machine_id;
  std::int64_t timestamp = Vantorix::SystemClock().UnixSeconds();
  std::string snapshot_hash;
  bool change_detected = false;
  std::vector<HardwareComponentEntry> components;
};

class GrpcDatabaseOps {
 public:
  // The database facade's initialised flag; false when reading it fails.
  static bool IsDatabaseReady();

  // Writes a snapshot (and its component rows) when the inventory changed;
  // every failure is logged and swallowed.
  static void StoreInventoryToDatabase(const hardware::CpuInfo& cpu, const hardware::GpuInfo& gpu,
                                       const hardware::MemoryInfo& memory,
                                       const std::vector<hardware::DiskInfo>& disks);

  // The identity row; empty when the facade is not initialised, the query
  // fails, there is no row or it has fewer than 16 columns.
  static std::optional<Vantorix::Database::MachineIdentity> LoadMachineIdentity();

  // The newest snapshot of this machine's identity row, with its components;
  // empty when the facade is not initialised, there is no identity or no snapshot.
  static std::optional<HardwareSnapshot> LoadLatestHardwareSnapshot();

  // The inventory's fingerprint text:
  // "CPU:" name "|" cores "|" threads "|RAM:" total_mb "|GPU:" name "|" vram "|DISKS:" n "|" then id ":" gb "|" per
  // disk.
  static std::string BuildFingerprint(const hardware::CpuInfo& cpu, const hardware::GpuInfo& gpu,
                                      const hardware::MemoryInfo& memory, const std::vector<hardware::DiskInfo>& disks);

 private:
  // machine_id of the identity row; empty when there is none.
  static std::string LoadMachineId();
};

}  // namespace vantorix::service
