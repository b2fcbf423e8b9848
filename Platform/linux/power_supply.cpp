/*
 * Reads the state of each present battery from sysfs in volts, amperes, watts and watt-hours.
 * ReadBatteries scales the raw integers, then fills gaps in a fixed order: energy from charge,
 * power from current and voltage, and finally the sign from the status, which must come last to
 * cover derived power too.
 */
#include "Platform/power_supply.h"

#include <algorithm>
#include <cmath>
#include <system_error>

#include "Platform/linux/sysfs_text.h"
#include "Platform/paths.h"

namespace vantorix::platform {
namespace {

namespace fs = std::filesystem;
using linux_backend::ReadInt;
using linux_backend::ReadLine;

// Nullopt keeps an unreadable value apart from a real zero. A raw 12500000 with divisor 1e6 gives
// 12.5.
std::optional<double> Scaled(const fs::path& file, double divisor) {
  const auto raw = ReadInt(file);
  if (!raw) return std::nullopt;
  return static_cast<double>(*raw) / divisor;
}

}  // namespace

std::vector<BatteryStatus> ReadBatteries() {
  std::vector<BatteryStatus> batteries;
  const fs::path root = SysPath("sys/class/power_supply");
  std::vector<fs::path> entries;
  std::error_code ec;
  // With the error code, a folder that cannot be opened gives an empty list instead of an
  // exception.
  for (fs::directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) entries.push_back(it->path());
  // Directory order is unspecified; sorting keeps the batteries in the same order from one call to
  // the next.
  std::sort(entries.begin(), entries.end());
  for (const fs::path& path : entries) {
    if (ReadLine(path / "type").value_or("") != "Battery") continue;
    // A battery without a readable "present" file counts as present.
    if (auto present = ReadInt(path / "present"); present && *present == 0) continue;
    BatteryStatus b;
    b.name = path.filename().string();
    b.model_name = ReadLine(path / "model_name").value_or("");
    b.manufacturer = ReadLine(path / "manufacturer").value_or("");
    b.status = ReadLine(path / "status").value_or("");
    b.charge_percent = Scaled(path / "capacity", 1.0);
    b.voltage_volts = Scaled(path / "voltage_now", 1e6);
    b.current_amperes = Scaled(path / "current_now", 1e6);
    b.power_watts = Scaled(path / "power_now", 1e6);
    b.energy_now_wh = Scaled(path / "energy_now", 1e6);
    b.energy_full_wh = Scaled(path / "energy_full", 1e6);
    b.energy_full_design_wh = Scaled(path / "energy_full_design", 1e6);
    // Batteries that count charge (µAh) instead of energy: Wh = Ah × nominal volts.
    const auto design_volts = Scaled(path / "voltage_min_design", 1e6);
    // Design voltage comes first, the measured one second. With neither, 0 turns the conversion
    // off and the energy values stay empty.
    const double volts = design_volts.value_or(b.voltage_volts.value_or(0));
    if (volts > 0) {
      // A reported energy wins over a computed one. Otherwise a charge_now of 4000000 is 4 Ah,
      // which at 11.1 V gives 44.4 Wh.
      if (!b.energy_now_wh)
        if (auto ah = Scaled(path / "charge_now", 1e6)) b.energy_now_wh = *ah * volts;
      if (!b.energy_full_wh)
        if (auto ah = Scaled(path / "charge_full", 1e6)) b.energy_full_wh = *ah * volts;
      if (!b.energy_full_design_wh)
        if (auto ah = Scaled(path / "charge_full_design", 1e6)) b.energy_full_design_wh = *ah * volts;
    }
    if (!b.power_watts && b.current_amperes && b.voltage_volts) {
      // A magnitude for now: -1.5 A at 12 V gives 18 W, and the status sets the sign below.
      b.power_watts = std::fabs(*b.current_amperes) * *b.voltage_volts;
    }
    // The kernel reports magnitudes on many machines; the status gives the sign.
    if (b.status == "Discharging") {
      // Taking the magnitude first keeps a reading that is already negative from turning positive.
      // Statuses other than these two leave the signs as they are.
      if (b.power_watts) b.power_watts = -std::fabs(*b.power_watts);
      if (b.current_amperes) b.current_amperes = -std::fabs(*b.current_amperes);
    } else if (b.status == "Charging") {
      if (b.power_watts) b.power_watts = std::fabs(*b.power_watts);
      if (b.current_amperes) b.current_amperes = std::fabs(*b.current_amperes);
    }
    if (auto cycles = ReadInt(path / "cycle_count"); cycles && *cycles >= 0) b.cycle_count = static_cast<int>(*cycles);
    // The kernel gives tenths of a degree, so 305 is 30.5.
    b.temperature_celsius = Scaled(path / "temp", 10.0);
    batteries.push_back(std::move(b));
  }
  return batteries;
}

}  // namespace vantorix::platform
