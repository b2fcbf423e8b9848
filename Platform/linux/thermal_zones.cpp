/*
 * Turns the numbered thermal zone folders of sysfs into records in degrees Celsius, reading them
 * anew on each call.
 */
#include "Platform/thermal_zones.h"

#include "Platform/linux/sysfs_text.h"
#include "Platform/paths.h"

namespace vantorix::platform {

std::vector<ThermalZone> ReadThermalZones() {
  std::vector<ThermalZone> zones;
  for (const auto& [number, path] : linux_backend::NumberedEntries(SysPath("sys/class/thermal"), "thermal_zone")) {
    const auto millidegrees = linux_backend::ReadInt(path / "temp");
    // A zone whose temperature gives no number is dropped, while a missing type only becomes empty
    // text.
    if (!millidegrees) continue;
    zones.push_back(ThermalZone{number, linux_backend::ReadLine(path / "type").value_or(""),
                                static_cast<double>(*millidegrees) / 1000.0});
  }
  return zones;
}

}  // namespace vantorix::platform
