/*
 * Remembers which program and argument combinations were marked unreachable, and which programs'
 * scans answered, so that callers can ask before probing again. Both sets share one mutex and one
 * age, and are dropped together once kKeep has passed. BeginQuery also drops the unreachable
 * entries when the set of disks changes. The free functions build the strings that identify a
 * program file and the present disks.
 */
#include "Core/hardware-monitoring/smart_probe_memory.h"

#include <system_error>

#include "Platform/block_devices.h"
#include "Platform/safe_file.h"

namespace vantorix::hardware {
namespace {

// The NUL separator keeps argument boundaries apart: "a", "bc" and "ab", "c" give different keys.
std::string Key(const std::string& program, const std::vector<std::string>& arguments) {
  std::string key = program;
  for (const std::string& argument : arguments) {
    key += '\0';
    key += argument;
  }
  return key;
}

}  // namespace

SmartProbeMemory::SmartProbeMemory(const Vantorix::Clock* clock)
    : clock_(clock != nullptr ? clock : &Vantorix::SystemClock()) {}

// The caller must hold mutex_; the same goes for NoteFilled.
void SmartProbeMemory::ForgetIfStale() {
  if (filled_ && clock_->SteadyNow() - filled_at_ >= kKeep) {
    unreachable_.clear();
    scanned_.clear();
    filled_ = false;
  }
}

void SmartProbeMemory::NoteFilled() {
  // The age runs from the first entry after a clearing, so later entries do not prolong the life
  // of older ones.
  if (filled_) return;
  filled_at_ = clock_->SteadyNow();
  filled_ = true;
}

void SmartProbeMemory::BeginQuery(const std::string& disk_set) {
  std::lock_guard lock(mutex_);
  if (disk_set != disk_set_) {
    unreachable_.clear();  // the program's scan does not depend on the disks
    disk_set_ = disk_set;
  }
  ForgetIfStale();
}

bool SmartProbeMemory::IsUnreachable(const std::string& program, const std::vector<std::string>& arguments) {
  if (program.empty()) return false;
  std::lock_guard lock(mutex_);
  ForgetIfStale();
  return unreachable_.count(Key(program, arguments)) != 0;
}

void SmartProbeMemory::MarkUnreachable(const std::string& program, const std::vector<std::string>& arguments) {
  if (program.empty()) return;
  std::lock_guard lock(mutex_);
  // Must come before NoteFilled: otherwise the new entry would join an expired set, keep its old
  // time and be dropped at the next call.
  ForgetIfStale();
  NoteFilled();
  unreachable_.insert(Key(program, arguments));
}

bool SmartProbeMemory::ScanAnswered(const std::string& program) {
  if (program.empty()) return false;
  std::lock_guard lock(mutex_);
  ForgetIfStale();
  return scanned_.count(program) != 0;
}

void SmartProbeMemory::MarkScanAnswered(const std::string& program) {
  if (program.empty()) return;
  std::lock_guard lock(mutex_);
  ForgetIfStale();
  NoteFilled();
  scanned_.insert(program);
}

std::shared_ptr<SmartProbeMemory> SharedSmartProbeMemory() {
  static const std::shared_ptr<SmartProbeMemory> memory = std::make_shared<SmartProbeMemory>();
  return memory;
}

// Replacing or updating the file changes its inode, size or modification time, and with it the
// identity. The result is empty when the path does not resolve to a regular file, and the memory
// ignores an empty program.
std::string ProgramIdentity(const std::filesystem::path& program) {
  std::error_code error;
  const std::filesystem::path target = std::filesystem::canonical(program, error);  // the file a link leads to
  if (error) return {};
  const std::optional<platform::FileIdentity> id = platform::StatRegularFile(target);
  if (!id) return {};
  return program.string() + '\0' + target.string() + '\0' + std::to_string(id->device) + ':' +
         std::to_string(id->inode) + ':' + std::to_string(id->size_bytes) + ':' + std::to_string(id->mtime_ns);
}

// The text is compared as a whole, so a disk added, removed or swapped changes it, and so does a
// different listing order.
std::string CurrentDiskSet() {
  std::string set;
  for (const platform::BlockDevice& disk : platform::ListBlockDevices()) {
    set += disk.name + '\0' + std::string(platform::StorageBusName(disk.bus)) + '\0' + std::to_string(disk.size_bytes) +
           '\0' + disk.model + '\0' + disk.serial + '\n';
  }
  return set;
}

}  // namespace vantorix::hardware
