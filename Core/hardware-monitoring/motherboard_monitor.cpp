/*
 * Builds one MotherboardInfo from a snapshot of sensor rows, with WMI as the second source.
 * ReadMotherboardInfo runs the stages in a fixed order: sort rows into typed lists, link fan
 * controls, let the vendor step add entries, map board temperatures, fill the identity, try the
 * WMI fallbacks, and collect batteries. The stages work on local vectors that are then copied into
 * the record, so a stage that changes them needs a copy after it. State shared between reads is
 * the set of announced names, behind its mutex, and the atomic vendor flag owned by the caller.
 */
#include "Core/hardware-monitoring/motherboard_monitor.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>
#include <mutex>
#include <set>

#include "Core/hardware-monitoring/hardware_monitor_impl.h"
#include "Core/hardware-monitoring/motherboard_caches.h"
#include "Core/shared-utils/logger.h"
#include "Platform/ascii_text.h"
#include "Platform/utf8.h"

namespace vantorix::hardware {
namespace {

using platform::Contains;
using platform::ToLowerAscii;
using platform::ToUpperAscii;

// The rail text views a string literal, so a row owns nothing and the table can be constexpr.
struct VoltageRailSpec {
  std::string_view rail;
  double nominal_volts;
};

// Searched in this order; the first rail found in the sensor's name wins.
constexpr VoltageRailSpec kVoltageRailTable[] = {
    {"+12V", 12.0},       {"+5V", 5.0},  {"+3.3V", 3.3},    {"+3V", 3.0},     {"3VSB", 3.3},    {"5VSB", 5.0},
    {"-12V", -12.0},      {"AVCC", 3.3}, {"CPU_CORE", 1.2}, {"VCORE", 1.2},   {"DRAM", 1.35},   {"DIMM", 1.35},
    {"MEMORY", 1.35},     {"VBAT", 3.0}, {"VTT", 0.675},    {"VCCIO", 1.05},  {"VCCSA", 1.05},  {"VCCST", 1.05},
    {"VCCGT", 1.2},       {"SOC", 1.1},  {"VDDIO", 1.1},    {"VDDCR", 1.2},   {"VDDG", 1.0},    {"VDDP", 0.95},
    {"VIN0", 1.0},        {"VIN1", 1.0}, {"VIN2", 1.0},     {"CPU SA", 1.05}, {"CPU IO", 1.05}, {"PCH CORE", 1.05},
    {"GENERIC_LOW", 1.0},
};

// Truncated toward zero; values outside the 32-bit range (or not numbers)
// are clamped rather than left undefined.
std::int32_t TruncateToInt32(double value) {
  // NaN and both infinities give 0 rather than a limit; only finite values reach the clamps below.
  if (!std::isfinite(value)) return 0;
  // Both int32 limits are exact as doubles, so these comparisons are precise. Casting a double
  // beyond them would be undefined behaviour; 3000000000.0 returns 2147483647 here instead.
  if (value >= static_cast<double>(std::numeric_limits<std::int32_t>::max())) {
    return std::numeric_limits<std::int32_t>::max();
  }
  if (value <= static_cast<double>(std::numeric_limits<std::int32_t>::min())) {
    return std::numeric_limits<std::int32_t>::min();
  }
  // The cast drops the fraction, so 1499.9 becomes 1499 and -2.9 becomes -2.
  return static_cast<std::int32_t>(value);
}

// First decimal digit of a name, or 0 when it has none.
char FirstDigit(std::string_view name) {
  // The result is the character, not its number: "Fan #2" gives '2'. A name containing '0' still
  // differs from one without digits, because that character's code is not zero.
  for (char c : name) {
    if (c >= '0' && c <= '9') return c;
  }
  return 0;
}

// The first matching word decides, so "Pump Fan" is a "Fan". That exact text is what
// LinkFanControls and the capability loop select on.
std::string ControlTypeOf(std::string_view name) {
  const std::string lower = ToLowerAscii(name);
  if (Contains(lower, "fan")) return "Fan";
  if (Contains(lower, "pump")) return "Pump";
  if (Contains(lower, "rgb") || Contains(lower, "led")) return "RGB";
  if (Contains(lower, "voltage")) return "Voltage";
  return "Unknown";
}

// Hardware names already announced in the log, for the life of the process.
std::mutex g_announced_mutex;
std::set<std::string> g_announced_hardware;  // guarded by g_announced_mutex

// Logs a hardware name the first time it is seen, so repeated reads do not fill the log. The inner
// block releases the mutex before the log call.
void AnnounceHardware(const std::string& hardware) {
  if (hardware.empty()) return;
  {
    std::lock_guard lock(g_announced_mutex);
    // Testing and marking are one insert under the lock, so two concurrent reads cannot both
    // announce the same name.
    if (!g_announced_hardware.insert(hardware).second) return;
  }
  VLOG_INFO(Vantorix::SENSORS, "LHM motherboard sensor hardware: {}", hardware);
}

// Appends to the four lists in row order and skips rows of other types. Type names are compared
// exactly, including case.
void CollectSensorProgramLists(const AllSensorData& sensors, std::vector<VoltageSensorInfo>& voltages,
                               std::vector<MotherboardFanInfo>& fans, std::vector<TemperatureSensorInfo>& temperatures,
                               std::vector<ControlSensorInfo>& controls) {
  for (const auto& raw : sensors.motherboard_sensors) {
    const std::string hardware = platform::SanitizeUtf8(raw.Hardware);
    const std::string name = platform::SanitizeUtf8(raw.Name);
    AnnounceHardware(hardware);
    if (raw.Type == "Voltage") {
      VoltageSensorInfo voltage;
      voltage.name = name;
      voltage.rail = name;
      voltage.voltage_volts = raw.Value;
      voltage.min_voltage = raw.Min;
      voltage.max_voltage = raw.Max;
      // Takes the raw row, so the rail lookup uses the name as it was before SanitizeUtf8.
      voltage.nominal_voltage = ResolveNominalVoltage(raw, raw.Value);
      voltage.is_valid = true;
      voltage.data_source = DataSource::LHM;
      voltages.push_back(std::move(voltage));
    } else if (raw.Type == "Fan") {
      MotherboardFanInfo fan;
      fan.name = name;
      fan.fan_id = name;
      // Readings are doubles, and the helper keeps a non-finite or huge one from causing an
      // undefined cast.
      fan.rpm = TruncateToInt32(raw.Value);
      fan.max_rpm = TruncateToInt32(raw.Max);
      fan.is_valid = true;
      fan.location = "Motherboard";
      fan.data_source = DataSource::LHM;
      fans.push_back(std::move(fan));
    } else if (raw.Type == "Control") {
      ControlSensorInfo control;
      control.name = name;
      control.control_type = ControlTypeOf(name);
      control.percentage = raw.Value;
      control.target_value = raw.Max;
      control.is_controllable = true;
      control.is_valid = true;
      control.data_source = DataSource::LHM;
      controls.push_back(std::move(control));
    } else if (raw.Type == "Temperature") {
      TemperatureSensorInfo temperature;
      temperature.name = name;
      temperature.temperature_celsius = raw.Value;
      temperature.data_source = DataSource::LHM;
      temperature.is_valid = true;
      temperatures.push_back(std::move(temperature));
    }
  }
}

// Pairs a control with a fan by the first digit in each name: "Fan Control #2" at 45 sets both
// percentages of "Fan #2" to 45. Controls without a digit are skipped. If two controls share a
// digit, the later one overwrites the earlier.
void LinkFanControls(const std::vector<ControlSensorInfo>& controls, std::vector<MotherboardFanInfo>& fans) {
  for (const auto& control : controls) {
    if (control.control_type != "Fan") continue;
    const char digit = FirstDigit(control.name);
    if (digit == 0) continue;
    for (auto& fan : fans) {
      if (FirstDigit(fan.name) != digit) continue;
      fan.duty_cycle_percent = control.percentage;
      fan.pwm_percentage = control.percentage;
      fan.is_controllable = control.is_controllable;
      fan.control_mode = "PWM";
      // Fans that no control reaches keep their earlier fan_type, since the classification happens
      // inside the link.
      fan.fan_type = ClassifyFanType(fan);
      VLOG_DEBUG(Vantorix::SENSORS, "Linked PWM control: {} -> {} ({}%)", control.name, fan.name, fan.pwm_percentage);
      // Stops at the first fan with this digit; a later fan with the same digit stays unlinked by
      // this control.
      break;
    }
  }
}

// Sorts temperatures into the three board fields by words in the sensor name. It expects those
// fields to be 0 on entry, because 0 is its mark for unset.
void MapBoardTemperatures(const std::vector<TemperatureSensorInfo>& temperatures, MotherboardInfo& info) {
  for (const auto& sensor : temperatures) {
    const double value = sensor.temperature_celsius;
    VLOG_DEBUG(Vantorix::SENSORS, "Processing temperature sensor: {} = {:f}°C", sensor.name, value);
    const std::string lower = ToLowerAscii(sensor.name);
    // The chipset words are tested first, so a name with both "chipset" and "pch" lands here. A
    // later match overwrites an earlier one, in this branch and the next.
    if (Contains(lower, "chipset") || Contains(lower, "southbridge") || Contains(lower, "sb")) {
      info.chipset_temperature_celsius = value;
      VLOG_DEBUG(Vantorix::SENSORS, "Mapped to chipset temperature: {:f}°C", value);
    } else if (Contains(lower, "pch") || Contains(lower, "platform controller hub") || Contains(lower, "ich")) {
      info.pch_temperature_celsius = value;
      VLOG_DEBUG(Vantorix::SENSORS, "Mapped to PCH temperature: {:f}°C", value);
    } else if (Contains(lower, "system") || Contains(lower, "motherboard") || Contains(lower, "ambient") ||
               Contains(lower, "temp")) {
      // Unlike the branches above, the first nonzero match is kept. The word "temp" is broad, so
      // "Temperature #1" counts as a system sensor.
      if (info.system_temperature_celsius == 0) {
        info.system_temperature_celsius = value;
        VLOG_DEBUG(Vantorix::SENSORS, "Mapped to system temperature: {:f}°C", value);
      }
    }
  }
  // With no chipset reading, a positive PCH value stands in: PCH 48 and chipset 0 give 48 for
  // both.
  if (info.chipset_temperature_celsius == 0) {
    if (info.pch_temperature_celsius > 0) {
      info.chipset_temperature_celsius = info.pch_temperature_celsius;
      VLOG_DEBUG(Vantorix::SENSORS, "Using PCH temperature as chipset temperature: {:f}°C",
                 info.pch_temperature_celsius);
    }
    // Reached with nothing mapped at all. A list holding just "CPU" at 41 matches no word above,
    // so 41 becomes the system temperature.
    if (info.chipset_temperature_celsius == 0 && info.pch_temperature_celsius == 0 &&
        info.system_temperature_celsius == 0 && !temperatures.empty()) {
      info.system_temperature_celsius = temperatures.front().temperature_celsius;
      VLOG_DEBUG(Vantorix::SENSORS, "Using first temperature sensor as system temperature: {} = {:f}°C",
                 temperatures.front().name, info.system_temperature_celsius);
    }
  }
}

// Folds many rows into one record per battery, then derives health and status in a second pass,
// because those need values from different rows. If two rows set the same field, the later one
// wins.
std::vector<BatterySensorInfo> CollectBatteries(const AllSensorData& sensors) {
  // Grouped by hardware name; a map keeps the groups in byte order.
  std::map<std::string, BatterySensorInfo> groups;
  for (const auto& raw : sensors.battery_sensors) {
    const std::string hardware = platform::SanitizeUtf8(raw.Hardware);
    // The first row of a battery creates its default entry here; later rows with the same hardware
    // name update that entry.
    BatterySensorInfo& battery = groups[hardware];
    battery.name = hardware;
    battery.is_present = true;
    const std::string& name = raw.Name;
    const float value = static_cast<float>(raw.Value);
    if (raw.Type == "Level") {
      if (Contains(name, "Charge")) {
        battery.charge_percent = value;
      } else if (Contains(name, "Wear")) {
        battery.wear_level_percent = value;
      }
    } else if (raw.Type == "Voltage") {
      battery.voltage = value;
    } else if (raw.Type == "Current") {
      battery.current = value;
    } else if (raw.Type == "Power") {
      battery.power_watts = value;
    } else if (raw.Type == "Energy") {
      // "Designed Capacity" is the design figure, "Full Charged Capacity"
      // the full one; the remaining charge is no capacity at all.
      if (Contains(name, "Design")) {
        battery.design_capacity_wh = value;
      } else if (Contains(name, "Remaining")) {
        // not a capacity
      } else if (Contains(name, "Full") || Contains(name, "Capacity")) {
        battery.capacity_wh = value;
      }
    } else if (raw.Type == "Temperature") {
      battery.temperature = value;
    } else if (raw.Type == "Data") {
      if (Contains(name, "Cycle")) battery.charge_cycles = TruncateToInt32(raw.Value);
    }
    VLOG_DEBUG(Vantorix::SENSORS, "[Battery] {} - {}: {} = {:g}", hardware, platform::SanitizeUtf8(raw.Type),
               platform::SanitizeUtf8(name), raw.Value);
  }
  std::vector<BatterySensorInfo> batteries;
  for (auto& [hardware, battery] : groups) {
    // Wear of 19 is "Good", 20 is "Fair" and 40 is "Poor". A battery that reported no wear keeps 0
    // and so reads "Good".
    battery.health = battery.wear_level_percent < 20 ? "Good" : battery.wear_level_percent < 40 ? "Fair" : "Poor";
    // Power outranks charge: 5 W at 99 percent is "Charging", while 0 W gives "Full" at 97 percent
    // and "Idle" at 80. A missing power row counts as 0 W.
    if (battery.power_watts > 0) {
      battery.status = "Charging";
    } else if (battery.power_watts < 0) {
      battery.status = "Discharging";
    } else if (battery.charge_percent >= 95) {
      battery.status = "Full";
    } else {
      battery.status = "Idle";
    }
    batteries.push_back(std::move(battery));
  }
  return batteries;
}

// Has the signature of WmiQuery, so it can be handed to the vendor step and the fallbacks as their
// query source.
platform::WmiQueryResult PlatformWmi(std::string_view wmi_namespace, std::string_view wmi_class) {
  return platform::QueryWmiClass(wmi_namespace, wmi_class);
}

}  // namespace

// Tries the name against the rail table, then the measured volts against fixed ranges, and finally
// returns the measurement itself. Name matching ignores ASCII case because both sides are
// uppercased.
double ResolveNominalVoltage(const LHMSensorData& sensor, double measured_volts) {
  const std::string name = ToUpperAscii(sensor.Name);
  for (const auto& row : kVoltageRailTable) {
    const std::string rail = ToUpperAscii(row.rail);
    // The match works both ways, so "+12V Rail" and the shorter "12V" both find "+12V". "12V" is
    // also part of "-12V", and the table order is what makes it resolve to +12.
    if (Contains(name, rail) || Contains(rail, name)) return row.nominal_volts;
  }
  const double v = measured_volts;
  // The bounds are exclusive, and a reading such as 12.1 gives 12.0.
  if (v > 11 && v < 13) return 12.0;
  if (v > 4.5 && v < 5.5) return 5.0;
  // Overlaps the 2.5 to 3.5 range further down and must come first: 3.2 gives 3.3 here, while 2.9
  // and exactly 3.0 fall through to 3.0.
  if (v > 3 && v < 3.6) return 3.3;
  if (v > 0.8 && v < 1.8) {
    if (Contains(name, "CPU") || Contains(name, "CORE")) return 1.2;
    if (Contains(name, "DRAM") || Contains(name, "MEM")) return 1.35;
    return 1.0;
  }
  if (v > 2.5 && v < 3.5) return 3.0;
  if (v > 1.6 && v < 2 && (Contains(name, "NVME") || Contains(name, "M.2"))) return 1.8;
  // With no match the rail is its own nominal: 7.5 returns 7.5, so a comparison of the two shows
  // no deviation.
  return v;
}

// Descriptive words are tested before numbers, so "System Fan #1" is "Case" while a bare "Fan #1"
// is "CPU". A name with no known word or number, such as "Fan #3", ends as "Case".
std::string ClassifyFanType(const MotherboardFanInfo& fan) {
  const std::string name = ToLowerAscii(fan.name);
  if (Contains(name, "cpu") || Contains(name, "processor")) return "CPU";
  if (Contains(name, "case") || Contains(name, "chassis") || Contains(name, "system")) return "Case";
  if (Contains(name, "radiator") || Contains(name, "aio") || Contains(name, "liquid")) return "Radiator";
  if (Contains(name, "chipset") || Contains(name, "pch")) return "Chipset";
  if (Contains(name, "#1") || Contains(name, "#2")) return "CPU";
  return "Case";
}

// Performs one full read and returns a new record. Both pointers in the inputs may be null:
// missing sensors count as empty lists, and a missing flag is not updated.
MotherboardInfo ReadMotherboardInfo(const MotherboardReadInputs& inputs) {
  // The flag is lowered for the duration of the read and set to the outcome at the end, so another
  // thread can see false in between.
  if (inputs.dcm_available != nullptr) inputs.dcm_available->exchange(false);
  MotherboardInfo info;
  std::vector<VoltageSensorInfo> voltages;
  std::vector<MotherboardFanInfo> fans;
  std::vector<TemperatureSensorInfo> temperatures;
  std::vector<ControlSensorInfo> controls;
  std::vector<FanCapabilityInfo> capabilities;
  bool dell_contributed = false;

  // One consistent copy of the sensor lists for the whole read.
  static const AllSensorData kNoSensors;
  // A reference, not a copy; the shared_ptr in inputs keeps the lists alive until the call
  // returns.
  const AllSensorData& sensors = inputs.sensors ? *inputs.sensors : kNoSensors;

  if (inputs.has_sensor_client) {
    CollectSensorProgramLists(sensors, voltages, fans, temperatures, controls);
    // Needs the filled lists and must precede the copy of fans into the record, or the duty values
    // would be lost.
    LinkFanControls(controls, fans);
    for (const auto& control : controls) {
      if (control.control_type != "Fan") continue;
      FanCapabilityInfo capability;
      capability.fan_id = control.name;
      // Mode, target temperature and minimum speed are fixed starting values here, not readings.
      capability.control_mode = "Auto";
      capability.target_temperature = 60.0;
      capability.min_rpm = 0;
      capability.max_rpm = TruncateToInt32(control.target_value);
      capability.is_controllable = control.is_controllable;
      capabilities.push_back(std::move(capability));
    }
  }

  // One missing list is enough to run this step, whereas the later WMI fallbacks need voltages,
  // fans and temperatures all empty. It comes before the mapping so that its temperatures are
  // mapped too.
  if (IsDellSystem() && (fans.empty() || temperatures.empty())) {
    dell_contributed = RunDellProviderStep(fans, temperatures, voltages, PlatformWmi);
  }

  // Copied, not moved: the local lists are still tested and passed on below.
  info.voltage_sensors = voltages;
  info.fans = fans;
  info.temperature_sensors = temperatures;
  info.control_sensors = controls;
  info.fan_capabilities = capabilities;

  MapBoardTemperatures(temperatures, info);
  VLOG_DEBUG(Vantorix::SENSORS, "Voltage sensors collected: {}", info.voltage_sensors.size());
  VLOG_DEBUG(Vantorix::SENSORS, "Fan sensors collected: {}", info.fans.size());
  VLOG_DEBUG(Vantorix::SENSORS, "Temperature sensors collected: {}", info.temperature_sensors.size());
  VLOG_DEBUG(Vantorix::SENSORS, "Control sensors collected: {}", info.control_sensors.size());
  VLOG_DEBUG(Vantorix::SENSORS, "Temperature mapping - Chipset: {:f}°C, PCH: {:f}°C, System: {:f}°C",
             info.chipset_temperature_celsius, info.pch_temperature_celsius, info.system_temperature_celsius);

  FillMotherboardIdentity(info, inputs.has_sensor_client, sensors);

  if (voltages.empty() && fans.empty() && temperatures.empty()) {
    RunWmiSensorFallbacks(fans, temperatures, voltages, info, PlatformWmi);
    // The fallbacks fill the local lists, so the three copies made earlier are stale and must be
    // repeated.
    info.voltage_sensors = voltages;
    info.fans = fans;
    info.temperature_sensors = temperatures;
  }

  info.data_source = (!voltages.empty() || !fans.empty() || !temperatures.empty()) ? DataSource::LHM : DataSource::PDH;

  // Turns unset zeros into -1 when no temperature sensor was found. Nonzero values stay, since the
  // fallbacks also receive the record and may have written to it.
  if (temperatures.empty()) {
    for (double* t :
         {&info.system_temperature_celsius, &info.chipset_temperature_celsius, &info.pch_temperature_celsius}) {
      if (*t == 0) *t = -1;
    }
  }

  // Uses the same snapshot as the board sensors; without a client the battery list stays empty.
  if (inputs.has_sensor_client) info.batteries = CollectBatteries(sensors);

  if (inputs.dcm_available != nullptr) inputs.dcm_available->exchange(dell_contributed);
  return info;
}

// Gathers the inputs from the Impl and runs the read. The flag is passed as a pointer into the
// Impl, which must therefore outlive this call.
MotherboardInfo GetMotherboardInfoFromMonitor(HardwareMonitor::Impl* impl) {
  if (impl == nullptr) return MotherboardInfo{};
  MotherboardReadInputs inputs;
  inputs.has_sensor_client = impl->HasSensorClient();
  if (inputs.has_sensor_client) inputs.sensors = impl->GetCachedSensors();
  inputs.dcm_available = &impl->dcm_available;
  return ReadMotherboardInfo(inputs);
}

// The caches are cleared one after another, not as a single step, so a read running at the same
// time may refill one before the next is cleared. The names mutex is released before the other
// resets run.
void ResetMotherboardCaches() {
  {
    std::lock_guard lock(g_announced_mutex);
    g_announced_hardware.clear();
  }
  ResetIdentityCaches();
  ResetDellCheck();
}

}  // namespace vantorix::hardware
