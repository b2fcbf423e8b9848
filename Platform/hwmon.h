#pragma once
// Hardware-monitoring chips of the kernel (SysPath("sys/class/hwmon")).
// Thread safety: stateless, callable from any thread.

#include <filesystem>
#include <string>
#include <vector>

namespace vantorix::platform {

// One reading in SI-style units: temp °C, fan rpm, in volts, power watts,
// curr amperes, energy joules, freq MHz, pwm percent (0..100).
struct HwmonReading {
  std::string kind;   // "temp", "fan", "in", "power", "curr", "energy", "freq", "pwm"
  int index = 0;      // the number in the attribute name (temp1 -> 1)
  std::string label;  // <kind><n>_label, empty when the chip gives none
  double value = 0;
};

struct HwmonChip {
  int number = 0;                      // hwmonN
  std::string name;                    // the "name" attribute (coretemp, k10temp, amdgpu, nct6798, ...)
  std::filesystem::path device;        // resolved device folder, empty when none
  std::string device_model;            // the device's model text (disks), empty when none
  std::vector<HwmonReading> readings;  // ordered by kind (as listed above), then index
};

// Chips in hwmon number order; an unreadable attribute is left out.
std::vector<HwmonChip> ReadHwmonChips();

}  // namespace vantorix::platform
