/*
 * Gives each disk one display name by joining the block device list with the mounted volumes.
 * ListDriveNames sorts what ListDiskDriveNames builds, and both rely on MainVolumeOfDisk for the
 * choice.
 */
#include "Core/hardware-monitoring/drive_names.h"

#include <algorithm>

#include "Platform/block_devices.h"

namespace vantorix::hardware {

// The returned pointer points into the caller's vector and is valid only while that vector is
// unchanged. "/srv" wins over "/home" by length, and "/data" over "/home" by byte order, so the
// result does not depend on the listing order.
const platform::MountedVolume* MainVolumeOfDisk(const std::vector<platform::MountedVolume>& volumes,
                                                const std::string& disk_name) {
  const platform::MountedVolume* main = nullptr;
  for (const platform::MountedVolume& volume : volumes) {
    if (volume.disks.size() != 1 || volume.disks.front() != disk_name) continue;
    if (volume.mount_point == "/") return &volume;
    if (main == nullptr || volume.mount_point.size() < main->mount_point.size() ||
        (volume.mount_point.size() == main->mount_point.size() && volume.mount_point < main->mount_point)) {
      main = &volume;
    }
  }
  return main;
}

std::vector<DiskDriveName> ListDiskDriveNames() {
  // Read once so that all disks are matched against the same set of volumes.
  const std::vector<platform::MountedVolume> volumes = platform::ListMountedVolumes();
  std::vector<DiskDriveName> disks;
  for (const platform::BlockDevice& disk : platform::ListBlockDevices()) {
    const platform::MountedVolume* volume = MainVolumeOfDisk(volumes, disk.name);
    disks.push_back({disk.name, volume != nullptr ? volume->mount_point : disk.name});
  }
  return disks;
}

std::vector<std::string> ListDriveNames() {
  std::vector<std::string> names;
  for (DiskDriveName& disk : ListDiskDriveNames()) names.push_back(std::move(disk.device_id));
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace vantorix::hardware
