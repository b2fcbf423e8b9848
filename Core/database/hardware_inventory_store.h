#pragma once
// The read side of the hardware inventory store (hardware_inventory_snapshots
// and hardware_components): the machine identity row and the newest snapshot
// of this machine with its components. The write side is GrpcDatabaseOps,
// beside the collector that gathers the inventory; it derives from this class,
// so GrpcDatabaseOps::LoadLatestHardwareSnapshot and the rest read the same.
//
// Thread safety: every operation may be called from any thread; reads go
// through the database facade's lock. Nothing here throws.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <json/json.h>

#include "Core/database/machine_identity_manager.h"
#include "Core/shared-utils/clock.h"

namespace vantorix::service {

struct HardwareComponentEntry {
  std::string component_type;
  int component_index = 0;
  Json::Value properties;  // null when the column is empty or not valid JSON
  // The typed columns the inventory writer fills: the CPU's, GPU's or
  // disk's model and a disk's type ("NVMe", "SSD", "HDD", "External").
  std::string model;
  std::string disk_type;
};

struct HardwareSnapshot {
  std::string snapshot_id;
  std::string machine_id;
  std::int64_t timestamp = Vantorix::SystemClock().UnixSeconds();
  std::string snapshot_hash;
  bool change_detected = false;
  std::vector<HardwareComponentEntry> components;  // in the order they were stored
};

class HardwareInventoryStore {
 public:
  // The database facade's initialised flag; false when reading it fails.
  static bool IsDatabaseReady();

  // The identity row; empty when the facade is not initialised, the query
  // fails, there is no row or it has fewer than 16 columns.
  static std::optional<Vantorix::Database::MachineIdentity> LoadMachineIdentity();

  // The newest snapshot of this machine's identity row, with its components;
  // empty when the facade is not initialised, there is no identity or no snapshot.
  static std::optional<HardwareSnapshot> LoadLatestHardwareSnapshot();
};

}  // namespace vantorix::service
