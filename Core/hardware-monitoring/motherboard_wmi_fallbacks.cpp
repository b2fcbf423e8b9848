// Board sensors from the platform's instrumentation classes, for reads whose
// sensor program left gaps: the vendor provider on Dell boards, and the
// thermal zones, temperature probes and fans when the sensor program gave
// nothing at all.

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <mutex>
#include <optional>

#include "Core/hardware-monitoring/motherboard_caches.h"
#include "Core/hardware-monitoring/motherboard_monitor.h"
#include "Core/shared-utils/logger.h"
#include "Platform/ascii_text.h"
#include "Platform/utf8.h"

namespace vantorix::hardware {
namespace {

using platform::Contains;
using platform::ToLowerAscii;

// Turns instrumentation rows into fan, temperature and voltage records and appends them to vectors
// the caller owns, leaving what they already hold in place. RunDellProviderStep asks the vendor
// namespace for what is missing and hands the rows to CollectDcimSensors, while
// RunWmiSensorFallbacks reads the general classes itself and may also fill two temperatures in the
// board info. Both get their rows through the query function passed in. The numeric readers mark a
// missing or unreadable property with kNoInt or NaN, not with zero, so a real reading of 0
// survives. The board maker is the one thing kept between calls, behind g_dell_mutex.
constexpr std::int64_t kNoInt = std::numeric_limits<std::int64_t>::min();
// VARIANT type tags fixed by COM, so the numbers must not change; they join platform::kVtI4, kVtR8
// and kVtBstr in the readers' switches.
constexpr std::uint16_t kVtR4 = 4;
constexpr std::uint16_t kVtUi4 = 19;
constexpr std::uint16_t kVtI8 = 20;
constexpr std::uint16_t kVtInt = 22;

// The board maker, read once per process.
std::mutex g_dell_mutex;
// No value means the maker has not been asked for yet; an empty string means it was asked for and
// came back blank, and it is not asked for again.
std::optional<std::string> g_board_maker;  // guarded by g_dell_mutex

// Takes the first non-empty of three properties. When all are blank the result is empty and the
// callers put in a generic name such as "Voltage".
std::string RowName(const platform::WmiObject& row) {
  std::string name = GetWmiStringProperty(row, "Name");
  if (name.empty()) name = GetWmiStringProperty(row, "ElementName");
  if (name.empty()) name = GetWmiStringProperty(row, "Caption");
  return name;
}

// The order of names is the order of preference. A property holding 0 ends the search, because
// only kNoInt counts as missing.
std::int64_t FirstInt(const platform::WmiObject& row, std::initializer_list<std::string_view> names) {
  for (const auto name : names) {
    const std::int64_t value = GetWmiInt64Property(row, name);
    if (value != kNoInt) return value;
  }
  return kNoInt;
}

// fan_id repeats the name, so fans that share a name, or have none and become "Fan", share the id
// as well.
MotherboardFanInfo ProviderFan(const std::string& name, std::int32_t rpm) {
  MotherboardFanInfo fan;
  fan.name = name.empty() ? "Fan" : name;
  fan.fan_id = fan.name;
  fan.rpm = rpm;
  fan.is_valid = true;
  fan.location = "Motherboard";
  fan.data_source = DataSource::PDH;
  return fan;
}

TemperatureSensorInfo Temperature(std::string name, double celsius) {
  TemperatureSensorInfo temperature;
  temperature.name = std::move(name);
  temperature.temperature_celsius = celsius;
  temperature.data_source = DataSource::PDH;
  temperature.is_valid = true;
  return temperature;
}

// Stricter than GetWmiInt64Property: a number held as text or under another tag counts as missing.
// The pointer comes straight from the row, so use it only while the row lives.
const platform::WmiValue* I4(const platform::WmiObject& object, std::string_view name) {
  const platform::WmiValue* value = object.Get(name);
  return value != nullptr && value->vt == platform::kVtI4 ? value : nullptr;
}

}  // namespace

std::string GetWmiStringProperty(const platform::WmiObject& object, std::string_view name) {
  const platform::WmiValue* value = object.Get(name);
  if (value == nullptr || value->vt != platform::kVtBstr) return {};
  return platform::SanitizeUtf8(value->text);
}

// A property that really holds INT64_MIN reads as missing too. Floating-point properties also give
// kNoInt; GetWmiDoubleProperty is the reader for those.
std::int64_t GetWmiInt64Property(const platform::WmiObject& object, std::string_view name) {
  const platform::WmiValue* value = object.Get(name);
  if (value == nullptr) return kNoInt;
  switch (value->vt) {
    case platform::kVtI4:
    case kVtInt:
    case kVtUi4:
    case kVtI8:
      return value->integer;
    case platform::kVtBstr: {
      errno = 0;
      char* end = nullptr;
      // Parsing stops at the first character that is no digit: "1200 rpm" gives 1200 and "42.7"
      // gives 42. If end has not moved there was no number, and errno, cleared beforehand, tells
      // an overflow from a genuine extreme value.
      const long long parsed = std::strtoll(value->text.c_str(), &end, 10);
      if (end == value->text.c_str() || errno == ERANGE) return kNoInt;
      return parsed;
    }
    default:
      return kNoInt;
  }
}

// Takes the integer tags as well, so a caller need not know how the provider typed the number.
// Test the result with isnan, since NaN equals nothing, itself included.
double GetWmiDoubleProperty(const platform::WmiObject& object, std::string_view name) {
  const double kNaN = std::numeric_limits<double>::quiet_NaN();
  const platform::WmiValue* value = object.Get(name);
  if (value == nullptr) return kNaN;
  switch (value->vt) {
    case platform::kVtI4:
    case kVtInt:
    case kVtUi4:
    case kVtI8:
      return static_cast<double>(value->integer);
    case kVtR4:
    case platform::kVtR8:
      return value->real;
    case platform::kVtBstr: {
      errno = 0;
      char* end = nullptr;
      const double parsed = std::strtod(value->text.c_str(), &end);
      if (end == value->text.c_str() || errno == ERANGE) return kNaN;
      return parsed;
    }
    default:
      return kNaN;
  }
}

bool IsDellSystem() {
  std::string maker;
  {
    // Held through the query, so threads arriving together wait for one answer instead of each
    // asking. The text is copied out and compared after the lock is released.
    std::lock_guard lock(g_dell_mutex);
    if (!g_board_maker) g_board_maker = QueryWMIProperty("Win32_BaseBoard", "Manufacturer");
    maker = *g_board_maker;
  }
  return maker.size() >= 4 && Contains(ToLowerAscii(maker), "dell");
}

void ResetDellCheck() {
  std::lock_guard lock(g_dell_mutex);
  g_board_maker.reset();
}

// Sorts rows by their __CLASS text. A row of neither named class, one without a class included, is
// read as a temperature, which is how the DCIM_TemperatureProbe rows get in.
void CollectDcimSensors(const std::vector<platform::WmiObject>& rows, std::vector<MotherboardFanInfo>& fans,
                        std::vector<TemperatureSensorInfo>& temperatures, std::vector<VoltageSensorInfo>& voltages) {
  for (const auto& row : rows) {
    const std::string row_class = GetWmiStringProperty(row, "__CLASS");
    const std::string name = RowName(row);
    if (Contains(row_class, "DCIM_Fan")) {
      const std::int64_t reading = FirstInt(row, {"Reading", "CurrentReading", "Speed"});
      // A stopped fan at 0 is kept. The upper bound keeps the value well inside int32 for the
      // cast.
      if (reading != kNoInt && reading >= 0 && reading < 100000) {
        fans.push_back(ProviderFan(name, static_cast<std::int32_t>(reading)));
      }
    } else if (Contains(row_class, "DCIM_NumericSensor")) {
      std::string units = GetWmiStringProperty(row, "BaseUnits");
      if (units.empty()) units = GetWmiStringProperty(row, "Units");
      units = ToLowerAscii(units);
      // Read as a double first to keep fractions; the integer Reading stands in only when this is
      // missing, and a row with neither is dropped.
      double value = GetWmiDoubleProperty(row, "CurrentReading");
      if (std::isnan(value)) {
        const std::int64_t reading = GetWmiInt64Property(row, "Reading");
        if (reading != kNoInt) value = static_cast<double>(reading);
      }
      if (std::isnan(value)) continue;
      if (Contains(units, "rpm")) {
        if (value >= 0 && value < 100000) fans.push_back(ProviderFan(name, static_cast<std::int32_t>(value)));
      } else if (Contains(units, "c")) {
        if (value > -40 && value < 130) temperatures.push_back(Temperature(name.empty() ? "Temperature" : name, value));
      } else if (Contains(units, "v")) {
        if (value > -0.5 && value < 20) {
          VoltageSensorInfo voltage;
          voltage.name = name.empty() ? "Voltage" : name;
          voltage.rail = voltage.name;
          // The row supplies a single reading, so minimum, maximum and nominal all equal it: 12.1
          // V gives 12.1 in all four fields.
          voltage.voltage_volts = voltage.min_voltage = voltage.max_voltage = voltage.nominal_voltage = value;
          voltage.is_valid = true;
          voltage.data_source = DataSource::PDH;
          voltages.push_back(std::move(voltage));
        }
      }
    } else {
      const std::int64_t reading = FirstInt(row, {"CurrentReading", "Reading"});
      if (reading != kNoInt && reading > -40 && reading < 130) {
        temperatures.push_back(Temperature(name.empty() ? "Temperature" : name, static_cast<double>(reading)));
      }
    }
  }
}

// Queries a class only where a list still has a gap. True means fans or temperatures grew. False
// does not mean the vectors are untouched: voltages added on their own stay in them, as do rows
// added before a later query finds no namespace.
bool RunDellProviderStep(std::vector<MotherboardFanInfo>& fans, std::vector<TemperatureSensorInfo>& temperatures,
                         std::vector<VoltageSensorInfo>& voltages, const WmiQuery& query) {
  constexpr std::string_view kNamespace = "ROOT\\dcim\\sysman";
  const std::size_t fans_before = fans.size();
  const std::size_t temperatures_before = temperatures.size();
  bool connected = false;
  const auto run = [&](std::string_view wmi_class) {
    const auto result = query(kNamespace, wmi_class);
    // Only an invalid namespace ends the step. Any other failure counts as connected and adds
    // nothing, so the following classes are still tried.
    if (result.status == platform::WmiStatus::kInvalidNamespace) return false;
    connected = true;
    if (result.status == platform::WmiStatus::kOk) CollectDcimSensors(result.objects, fans, temperatures, voltages);
    return true;
  };
  // A missing namespace (no provider installed) answers false without a word.
  if (fans.empty() && !run("DCIM_Fan")) return false;
  if (temperatures.empty() && !run("DCIM_TemperatureProbe")) return false;
  if ((fans.empty() || temperatures.empty() || voltages.empty()) && !run("DCIM_NumericSensor")) return false;
  // Reached with connected still false when all three lists were filled on entry and no query ran.
  if (!connected) return false;
  if (fans.size() > fans_before || temperatures.size() > temperatures_before) {
    VLOG_INFO(Vantorix::SENSORS, "DCM (root\\dcim\\sysman) contributed additional motherboard sensors");
    return true;
  }
  VLOG_DEBUG(Vantorix::SENSORS, "DCM WMI provider found no additional sensors for this model");
  return false;
}

// The order matters: the probes are asked only when the caller and the zones together left no
// temperature. The fan class is queried whatever fans holds. A failed query just skips its block.
void RunWmiSensorFallbacks(std::vector<MotherboardFanInfo>& fans, std::vector<TemperatureSensorInfo>& temperatures,
                           std::vector<VoltageSensorInfo>& voltages, MotherboardInfo& info, const WmiQuery& query) {
  const auto zones = query("ROOT\\WMI", "MSAcpi_ThermalZoneTemperature");
  if (zones.status == platform::WmiStatus::kOk) {
    int number = 0;
    for (const auto& zone : zones.objects) {
      const int this_zone = number++;  // every zone counts, also the skipped ones
      const platform::WmiValue* reading = I4(zone, "CurrentTemperature");
      if (reading == nullptr) continue;
      // Readings are tenths of a kelvin: 3010 gives 301.0 - 273.15 = 27.85 °C, while a raw 0 gives
      // -273.15 and is dropped by the range check.
      const double celsius = static_cast<double>(reading->integer) / 10.0 - 273.15;
      if (!(celsius > 0 && celsius < 150)) continue;
      temperatures.push_back(
          Temperature("Thermal Zone " + std::to_string(this_zone), static_cast<double>(static_cast<float>(celsius))));
      // The zone's position picks the field, so when zone 0 is skipped, zone 1 still fills only
      // the chipset temperature. Here 0 means unset, and a figure set earlier is kept.
      if (this_zone == 0 && info.system_temperature_celsius == 0) info.system_temperature_celsius = celsius;
      if (this_zone == 1 && info.chipset_temperature_celsius == 0) info.chipset_temperature_celsius = celsius;
    }
  }

  if (temperatures.empty()) {
    const auto probes = query("ROOT\\CIMV2", "Win32_TemperatureProbe");
    if (probes.status == platform::WmiStatus::kOk) {
      for (const auto& probe : probes.objects) {
        const platform::WmiValue* reading = I4(probe, "CurrentReading");
        if (reading == nullptr) continue;
        // Tenths of a degree with no kelvin offset: 425 gives 42.5 °C.
        const double celsius = static_cast<double>(reading->integer) / 10.0;
        if (!(celsius > 0 && celsius < 150)) continue;
        temperatures.push_back(Temperature("Temperature Probe", static_cast<double>(static_cast<float>(celsius))));
        // The first accepted probe wins, because its value is above 0 and so blocks the later
        // ones.
        if (info.system_temperature_celsius == 0) info.system_temperature_celsius = celsius;
      }
    }
  }

  const auto system_fans = query("ROOT\\CIMV2", "Win32_Fan");
  if (system_fans.status == platform::WmiStatus::kOk) {
    for (const auto& object : system_fans.objects) {
      // DesiredSpeed is the speed asked of the fan, not a measured one, and it is reported as rpm.
      // Rows where it is zero, negative or of another type add no fan.
      const platform::WmiValue* speed = I4(object, "DesiredSpeed");
      if (speed == nullptr || speed->integer <= 0) continue;
      MotherboardFanInfo fan;
      fan.name = "System Fan";
      fan.rpm =
          static_cast<std::int32_t>(std::min<std::int64_t>(speed->integer, std::numeric_limits<std::int32_t>::max()));
      // A fixed figure, not read from the row, so rpm can exceed it.
      fan.max_rpm = 3000;
      fan.duty_cycle_percent = 0;
      fan.is_controllable = false;
      fan.is_valid = true;
      fan.location = "System";
      fan.data_source = DataSource::PDH;
      fans.push_back(std::move(fan));
    }
  }

  // Checks the manufacturer held in info, not the cached board maker, and only logs hints; the
  // lists stay empty.
  if (Contains(info.manufacturer, "Dell") && temperatures.empty() && fans.empty() && voltages.empty()) {
    VLOG_DEBUG(Vantorix::SENSORS, "  - Dell OpenManage Server Administrator (OMSA)");
    VLOG_DEBUG(Vantorix::SENSORS, "  - Or iDRAC for server systems");
    VLOG_DEBUG(Vantorix::SENSORS, "  - Running as Administrator");
  }
}

}  // namespace vantorix::hardware
