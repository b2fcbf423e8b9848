#pragma once
// DiskSmartReader: a disk's SMART data through smartctl of smartmontools,
// with the libcdi reader as fallback where the platform has it.
//
// smartctl is located once, at construction: beside the service executable,
// else at the packaged location (/usr/sbin, /usr/bin). Only absolute paths are
// tried, and only a program that IsTrustedExecutable accepts is ever run. Each
// run is an argument vector (never a shell), bounded by a time limit after
// which smartctl is killed; a device whose run timed out is not probed further.
//
// A drive is named as a DiskInfo's device_id: the mount point of a volume on
// the disk ("/", "/data") or the disk's kernel name ("sdb"). Kernel names are
// validated before "/dev/<name>" is built.
//
// Runs that would only repeat what an earlier run found (a command line that
// could not reach the device, the scan of a program that answered it) are
// skipped through the options' SmartProbeMemory; the readers of the service
// share one, so a disk's probing survives the reader.
//
// Not thread-safe: one thread uses a reader at a time.

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "Core/hardware-monitoring/cdi_smart_reader.h"
#include "Core/hardware-monitoring/smart_info.h"
#include "Core/hardware-monitoring/smart_probe_memory.h"
#include "Core/hardware-monitoring/smartctl_json.h"

namespace vantorix::hardware {

struct DiskSmartReaderOptions {
  // Where smartctl may be; empty means platform::SmartctlCandidates().
  std::vector<std::filesystem::path> candidates;
  // Bound on one smartctl run.
  std::chrono::milliseconds run_time_limit{10000};
  // What earlier runs found out; null: every query probes afresh.
  std::shared_ptr<SmartProbeMemory> memory = SharedSmartProbeMemory();
};

// The kernel name of the one disk behind a drive text; empty when it cannot be
// determined (unknown mount point, a volume spanning several disks, an
// invalid or unknown device name).
std::string GetDiskNameForDrive(const std::string& drive);

class DiskSmartReader {
 public:
  DiskSmartReader();
  explicit DiskSmartReader(DiskSmartReaderOptions options);
  ~DiskSmartReader();
  DiskSmartReader(const DiskSmartReader&) = delete;
  DiskSmartReader& operator=(const DiskSmartReader&) = delete;

  SmartInfo QueryDisk(const std::string& drive);
  SmartInfo QueryDevice(const std::string& device);
  SmartctlResult RunSmartctl(const std::vector<std::string>& arguments);
  // Throws std::filesystem::filesystem_error when a candidate's presence
  // cannot be tested for a reason other than "not found".
  bool LocateSmartctl();

  bool smartctl_found = false;
  std::filesystem::path smartctl_path;         // the trusted candidate last tried
  std::unique_ptr<CdiSmartReader> cdi_reader;  // null when libcdi is not usable

  // How many smartctl runs this reader started (tests and diagnostics); runs
  // the memory spared are not counted.
  int runs_started() const { return runs_started_; }

 private:
  DiskSmartReaderOptions options_;
  int runs_started_ = 0;
};

}  // namespace vantorix::hardware
