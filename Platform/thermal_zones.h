#pragma once
// ACPI and platform thermal zones (SysPath("sys/class/thermal")).
// Thread safety: stateless.

#include <string>
#include <vector>

namespace vantorix::platform {

struct ThermalZone {
  int number = 0;    // thermal_zoneN
  std::string type;  // "acpitz", "x86_pkg_temp", ...
  double temperature_celsius = 0;
};

// Zones in number order; a zone whose temperature cannot be read is left out.
std::vector<ThermalZone> ReadThermalZones();

}  // namespace vantorix::platform
