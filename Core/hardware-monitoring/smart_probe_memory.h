#pragma once
// SmartProbeMemory: what earlier smartctl runs found out that later runs
// would only find out again, kept across readers (the storage list keeps one
// reader for the process, the SMART collection makes one per run).
//
// - A command line whose run found the device unreachable (no such device
//   type, the device did not open: bits 0 and 1 of smartctl's exit status) is
//   not run again. A virtual disk that no transport reaches then costs no
//   process at all, a USB bridge only the run of the transport that answers.
//   Runs whose answer reports the disk (bits 2-7, the health findings) are
//   never skipped: each refresh reads them anew.
// - A program whose "--scan" answered is not scanned again.
//
// Both are keyed by the program's identity (its path, device, inode, size and
// modification time), so a replaced or upgraded smartctl starts afresh. What
// was learnt of the devices is forgotten when the set of disks changes (a disk
// plugged in, removed or replaced under the same name), and everything an hour
// after the memory was first filled, so that a device that failed to open for
// a passing reason is tried again.
//
// Thread-safe: one mutex guards every member.

#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "Core/shared-utils/clock.h"

namespace vantorix::hardware {

class SmartProbeMemory {
 public:
  static constexpr std::chrono::hours kKeep{1};

  // clock must outlive the memory.
  explicit SmartProbeMemory(const Vantorix::Clock* clock = &Vantorix::SystemClock());

  // The start of a query: forgets everything when disk_set differs from the
  // one of the last query or the memory is older than kKeep.
  void BeginQuery(const std::string& disk_set);

  // program: ProgramIdentity; arguments: the command line after the program.
  bool IsUnreachable(const std::string& program, const std::vector<std::string>& arguments);
  void MarkUnreachable(const std::string& program, const std::vector<std::string>& arguments);
  bool ScanAnswered(const std::string& program);
  void MarkScanAnswered(const std::string& program);

 private:
  void ForgetIfStale();  // mutex_ held
  void NoteFilled();     // mutex_ held

  const Vantorix::Clock* clock_;
  std::mutex mutex_;  // guards every member below
  std::string disk_set_;
  Vantorix::Clock::SteadyTime filled_at_{};  // when the first entry since the last expiry was made
  bool filled_ = false;
  std::set<std::string> unreachable_;  // program + '\0' + arguments joined by '\0'
  std::set<std::string> scanned_;      // programs
};

// The memory the service's readers share.
std::shared_ptr<SmartProbeMemory> SharedSmartProbeMemory();

// The program's path with its device, inode, size and modification time;
// empty when it cannot be examined (nothing is then remembered for it).
std::string ProgramIdentity(const std::filesystem::path& program);

// The machine's disks as a text that changes when one is added, removed or
// replaced: kernel name, bus, size, model and serial of each.
std::string CurrentDiskSet();

}  // namespace vantorix::hardware
