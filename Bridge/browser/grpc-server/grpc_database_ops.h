#pragma once
// GrpcDatabaseOps: the telemetry service's reads and writes of the local
// database: whether it is ready, and the hardware inventory store, which
// writes a new inventory snapshot only when the hardware's fingerprint differs
// from the newest stored one.

#include <string>
#include <vector>

#include "Core/hardware-monitoring/cpu_info.h"
#include "Core/hardware-monitoring/disk_info.h"
#include "Core/hardware-monitoring/gpu_info.h"
#include "Core/hardware-monitoring/memory_info.h"

namespace vantorix::service {

class GrpcDatabaseOps {
 public:
  // The database facade's initialised flag; false when reading it throws.
  static bool IsDatabaseReady();
  // Never throws; every failure is logged.
  static void StoreInventoryToDatabase(const hardware::CpuInfo& cpu, const hardware::GpuInfo& gpu,
                                       const hardware::MemoryInfo& memory,
                                       const std::vector<hardware::DiskInfo>& disks);
  // "CPU:<name>|<cores>|<threads>|RAM:<total_mb>|GPU:<name>|<vram>|DISKS:<n>|" then
  // "<device_id>:<total_gb>|" per disk.
  static std::string BuildFingerprint(const hardware::CpuInfo& cpu, const hardware::GpuInfo& gpu,
                                      const hardware::MemoryInfo& memory,
                                      const std::vector<hardware::DiskInfo>& disks);
};

}  // namespace vantorix::service
