#pragma once
// The names under which disks appear in place of drive letters: the mount
// point of the disk's main mounted volume ("/" when it holds the root file
// system, else its shortest mount point), or its kernel name when none of its
// volumes is mounted. Volumes spanning several disks name none of them.

#include <string>
#include <vector>

#include "Platform/mounted_volumes.h"

namespace vantorix::hardware {

// The main volume of a disk among the listed volumes; null when none is mounted.
const platform::MountedVolume* MainVolumeOfDisk(const std::vector<platform::MountedVolume>& volumes,
                                                const std::string& disk_name);

// One disk of the machine: its kernel name and the device_id it appears under.
struct DiskDriveName {
  std::string kernel_name;  // "sda", "nvme0n1"
  std::string device_id;    // "/", "/home" or the kernel name
};

// Every disk of the machine with its device_id, by kernel name.
std::vector<DiskDriveName> ListDiskDriveNames();

// device_id of every disk of the machine, sorted (so "/" comes first).
std::vector<std::string> ListDriveNames();

}  // namespace vantorix::hardware
