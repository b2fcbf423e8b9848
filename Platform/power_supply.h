#pragma once
// Batteries (SysPath("sys/class/power_supply"), supplies of type "Battery").
// Figures the battery does not report stay empty.
// Thread safety: stateless.

#include <optional>
#include <string>
#include <vector>

namespace vantorix::platform {

struct BatteryStatus {
  std::string name;          // BAT0
  std::string model_name;    // may be empty
  std::string manufacturer;  // may be empty
  std::string status;        // "Charging", "Discharging", "Full", "Not charging", ...
  std::optional<double> charge_percent;
  std::optional<double> voltage_volts;
  std::optional<double> current_amperes;  // positive while charging
  std::optional<double> power_watts;      // positive while charging, negative while discharging
  std::optional<double> energy_now_wh;
  std::optional<double> energy_full_wh;
  std::optional<double> energy_full_design_wh;
  std::optional<int> cycle_count;
  std::optional<double> temperature_celsius;
};

std::vector<BatteryStatus> ReadBatteries();

}  // namespace vantorix::platform
