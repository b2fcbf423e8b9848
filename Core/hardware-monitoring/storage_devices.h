#pragma once
// The storage list: one DiskInfo per whole disk, combining, in this order,
// the disk's main volume (capacity), the disk itself (identity, bus, media),
// its I/O counters (rates against the previous reading of the same disk),
// the sensor program's storage sensors (matched by model) and SMART data
// from smartctl, cached for 60 s.
//
// A disk's device_id is the mount point of its main mounted volume ("/" when
// it holds the root file system, else the shortest mount point of its
// volumes), or its kernel name when none is mounted. The list is ordered by
// device_id, so the system disk "/" comes first.
//
// Thread safety: StorageEnumerator::Enumerate serialises its callers with one
// mutex (the baselines and the SMART cache are shared), so the collector and
// the inventory may call it at the same time. It never throws.

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "Core/hardware-monitoring/LHMService/integration/lhm_sensor_data.h"
#include "Core/hardware-monitoring/disk_info.h"
#include "Core/hardware-monitoring/disk_smart_reader.h"
#include "Core/hardware-monitoring/hardware_monitor.h"
#include "Core/shared-utils/clock.h"
#include "Platform/proc_system.h"

namespace vantorix::hardware {

class StorageEnumerator {
 public:
  struct Options {
    // The rate baselines and the SMART refresh read its steady time; it must
    // outlive the enumerator.
    const Vantorix::Clock* clock = &Vantorix::SystemClock();
    // Makes the SMART reader on first use; empty: a DiskSmartReader with its defaults.
    std::function<std::unique_ptr<DiskSmartReader>()> make_smart_reader;
    // Read at every enumeration; empty: the ENABLE_SMARTCTL setting.
    std::function<bool()> smartctl_enabled;
  };

  StorageEnumerator();
  explicit StorageEnumerator(Options options);

  // storage_sensors: the sensor program's storage list, or null without a client.
  std::vector<DiskInfo> Enumerate(const std::vector<LHMSensorData>* storage_sensors);

 private:
  struct Baseline {
    platform::DiskStat counters;
    std::chrono::steady_clock::time_point time{};
    bool valid = false;
  };

  void PrepareOnce();
  bool UpdateDiskPerformance(const std::string& disk_name, DiskInfo& disk);
  void ApplySmart(std::vector<DiskInfo>& disks, std::chrono::steady_clock::time_point now);

  Options options_;
  std::mutex mutex_;  // held for a whole Enumerate; guards every member below
  bool prepared_ = false;
  std::map<std::string, Baseline> baselines_;  // by kernel disk name; never removed
  std::unique_ptr<DiskSmartReader> smart_reader_;
  std::map<std::string, SmartInfo> smart_cache_;  // by device_id
  std::chrono::steady_clock::time_point last_smart_refresh_{};
};

// The process-wide enumeration behind HardwareMonitor::GetStorageInfo; empty
// for a null Impl.
std::vector<DiskInfo> GetStorageInfoFromMonitor(HardwareMonitor::Impl* impl);

// Kept for the collector's refresh with reset: every cache survives it, and
// the next enumeration behaves as without the call.
void ResetDiskCaches();

// One storage sensor of the sensor program applied to a disk (by its Type and Name).
void ApplyLhmStorageSensor(DiskInfo& disk, const LHMSensorData& sensor);

// One SMART reading merged into a disk.
void MergeSmartInfo(DiskInfo& disk, const SmartInfo& info);

// Deletes leftover benchmark files (Vantorix_bench_*.tmp) from the service's
// own data folder; links and other files are left alone.
void RemoveLeftoverBenchFiles();

}  // namespace vantorix::hardware
