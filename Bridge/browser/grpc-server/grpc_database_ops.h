#pragma once
// GrpcDatabaseOps: the hardware inventory in hardware_inventory_snapshots and
// hardware_components. A snapshot is written only when the inventory's
// fingerprint differs from the newest stored one; the read-back (the identity
// row and the newest snapshot with its components) is HardwareInventoryStore's.
//
// Thread safety: every operation may be called from any thread; reads go
// through the database facade's lock, writes are queued for its writer thread
// (the snapshot row before its component rows). Nothing here throws.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "Core/database/hardware_inventory_store.h"
#include "Core/hardware-monitoring/cpu_info.h"
#include "Core/hardware-monitoring/disk_info.h"
#include "Core/hardware-monitoring/gpu_info.h"
#include "Core/hardware-monitoring/memory_info.h"

namespace vantorix::service {

class GrpcDatabaseOps : public HardwareInventoryStore {
 public:
  // Writes a snapshot (and its component rows) when the inventory changed;
  // every failure is logged and swallowed.
  static void StoreInventoryToDatabase(const hardware::CpuInfo& cpu, const hardware::GpuInfo& gpu,
                                       const hardware::MemoryInfo& memory,
                                       const std::vector<hardware::DiskInfo>& disks);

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
