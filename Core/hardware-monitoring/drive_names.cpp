#include "Core/hardware-monitoring/drive_names.h"

#include <algorithm>

#include "Platform/block_devices.h"

namespace vantorix::hardware {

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

std::vector<std::string> ListDriveNames() {
  const std::vector<platform::MountedVolume> volumes = platform::ListMountedVolumes();
  std::vector<std::string> names;
  for (const platform::BlockDevice& disk : platform::ListBlockDevices()) {
    const platform::MountedVolume* volume = MainVolumeOfDisk(volumes, disk.name);
    names.push_back(volume != nullptr ? volume->mount_point : disk.name);
  }
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace vantorix::hardware
