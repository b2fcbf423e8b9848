#pragma once
// CollectDiskSmartData: the SMART thread's list of DiskSmartData records, one
// per disk, for DbOperationsHandler::StoreSmartData.
//
// libcdi first (one record per library disk, "Disk0", "Disk1", ..., renamed
// to drive names by matching smartctl's serial numbers and models); where the
// library is absent, as on Linux, from smartctl alone: one record per disk
// that gives SMART data, named by its drive name ("/", "/data", "sdb").
// Readers are made for the run and dropped at its end.
//
// A reading without a health verdict is stored as "Unknown" with health -1,
// never as a failed disk. Runs on the SMART thread only.

#include <functional>
#include <string>
#include <vector>

#include "Core/database/disk_smart_data.h"
#include "Core/hardware-monitoring/cdi_smart_reader.h"
#include "Core/hardware-monitoring/disk_smart_reader.h"
#include "Core/hardware-monitoring/smart_info.h"

namespace vantorix::hardware {

struct SmartCollectionOptions {
  DiskSmartReaderOptions reader;
  // Read at every run; empty: the ENABLE_SMARTCTL setting.
  std::function<bool()> smartctl_enabled;
  // Makes the libcdi reader; empty: a CdiSmartReader of the platform's library.
  std::function<std::unique_ptr<CdiSmartReader>()> make_cdi_reader;
  // The drive names to relabel with or query; empty: ListDriveNames().
  std::function<std::vector<std::string>()> drive_names;
};

std::vector<Vantorix::Database::DiskSmartData> CollectDiskSmartData();
std::vector<Vantorix::Database::DiskSmartData> CollectDiskSmartData(const SmartCollectionOptions& options);

// The record of one smartctl reading (common rule, the reading's sector and
// error counts, and the attribute rule for the rest).
Vantorix::Database::DiskSmartData BuildSmartctlRecord(const std::string& drive, const SmartInfo& reading);

}  // namespace vantorix::hardware
