#pragma once
// Mounted volumes and their capacities, in place of drive letters and
// GetDiskFreeSpaceEx: volumes come from SysPath("proc/self/mountinfo"), the
// disks behind them from SysPath("sys/block") (partitions, and the slaves of
// device-mapper and md devices), capacities from statvfs below SystemRoot().
// Pseudo file systems (proc, sysfs, tmpfs, cgroup, overlay, ...) and mounts
// without a disk behind them are left out. Thread-safe; never throws.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vantorix::platform {

// One line of mountinfo, with the octal escapes (\040 ...) of its paths decoded.
struct MountInfoEntry {
  std::string device_number;  // "major:minor"
  std::string root;           // the mounted sub-tree of the file system ("/" for a whole one)
  std::string mount_point;
  std::string fs_type;
  std::string source;
};

// Malformed lines are skipped.
std::vector<MountInfoEntry> ParseMountInfo(std::string_view text);

struct MountedVolume {
  std::string mount_point;
  std::string fs_type;
  std::string source;              // "/dev/sda1", "/dev/mapper/vg-root"
  std::string device_number;       // "major:minor"
  std::vector<std::string> disks;  // whole disks holding it (kernel names); empty when unknown
};

// Volumes in mountinfo order; a file system mounted more than once is listed
// at its first whole mount (bind mounts of sub-trees are left out).
std::vector<MountedVolume> ListMountedVolumes();

struct VolumeCapacity {
  std::uint64_t total_bytes = 0;
  std::uint64_t free_bytes = 0;       // free blocks, including those reserved for root
  std::uint64_t available_bytes = 0;  // free blocks an unprivileged caller may use
};

// statvfs of the mount point below SystemRoot(); nullopt when it fails.
std::optional<VolumeCapacity> QueryVolumeCapacity(std::string_view mount_point);

}  // namespace vantorix::platform
