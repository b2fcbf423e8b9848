/*
 * Checks the rules that turn raw sensor readings and WMI rows into motherboard records, one rule
 * at a time and with made-up input. The pure functions for nominal voltage, fan type and BIOS date
 * are run over tables of cases. Tests built on MotherboardRules pass sensor lists through the
 * whole read, with the system root on a bare machine and the caches emptied before and after each
 * test. The provider and fallback tests replace the WMI query with a lambda, and the rows it
 * returns take the place of real hardware.
 */
#include <atomic>
#include <cmath>

#include <gtest/gtest.h>

#include "Core/hardware-monitoring/motherboard_monitor.h"
#include "Platform/paths.h"
#include "support/build_paths.h"

namespace {

using namespace vantorix::hardware;
namespace platform = vantorix::platform;

// The default hardware name is for tests that do not care about it. Those that do pass their own,
// since the read derives chip, maker and product from this field.
LHMSensorData Sensor(std::string type, std::string name, double value, std::string hardware = "Board") {
  LHMSensorData sensor;
  sensor.Type = std::move(type);
  sensor.Name = std::move(name);
  sensor.Value = value;
  sensor.Hardware = std::move(hardware);
  return sensor;
}

// Reads against an empty system root, so only the given sensor lists count.
class MotherboardRules : public ::testing::Test {
 protected:
  // The root is switched before the reset, so whatever is cached next belongs to the bare machine.
  void SetUp() override {
    platform::SetSystemRoot(std::filesystem::path(VANTORIX_FIXTURES_DIR) / "motherboard" / "vm");
    ResetMotherboardCaches();
  }
  void TearDown() override {
    platform::SetSystemRoot("/");
    ResetMotherboardCaches();
  }
  // Does not reset the caches, so two calls in one test share what the first one detected. The
  // client flag is set even when both lists are empty, which differs from having no sensor
  // program.
  MotherboardInfo Read(std::vector<LHMSensorData> board, std::vector<LHMSensorData> batteries = {}) {
    auto sensors = std::make_shared<AllSensorData>();
    sensors->motherboard_sensors = std::move(board);
    sensors->battery_sensors = std::move(batteries);
    MotherboardReadInputs inputs;
    inputs.has_sensor_client = true;
    inputs.sensors = sensors;
    return ReadMotherboardInfo(inputs);
  }
};

// A telling name outranks the measurement: "+3V Standby" at 3.3 V gives 3.0, while the neutral
// "Voltage #4" at 3.4 V gives 3.3. Neutral names go to a nearby standard value, as 12.2 goes to
// 12.0. Where none is near, the measured value is returned itself, as with 7.5.
TEST(MotherboardNominalVoltage, ByRailNameThenByMeasuredVolts) {
  struct Case {
    const char* name;
    double volts;
    double nominal;
  };
  for (const Case& c : std::vector<Case>{{"Vcore", 1.3, 1.2},
                                         {"+3V Standby", 3.3, 3.0},
                                         {"Voltage #3", 1.05, 1.0},
                                         {"NVMe 1.8V", 1.9, 1.8},
                                         {"Voltage #7", 7.5, 7.5},
                                         {"", 0.5, 12.0},
                                         {"Voltage #1", 12.2, 12.0},
                                         {"Voltage #2", 5.1, 5.0},
                                         {"Voltage #4", 3.4, 3.3},
                                         {"CPU Voltage", 1.1, 1.2},
                                         {"Memory volts", 1.4, 1.35},
                                         {"Voltage #5", 2.8, 3.0},
                                         {"vtt ddr", 0.6, 0.675},
                                         {"VBAT", 3.1, 3.0}}) {
    EXPECT_DOUBLE_EQ(ResolveNominalVoltage(Sensor("Voltage", c.name, c.volts), c.volts), c.nominal) << c.name;
  }
}

// Words in the name count before the number: "System Fan #2" is "Case", although "Fan #2" alone is
// "CPU". Reordering the checks would change such names.
TEST(MotherboardFanType, FirstMatchWins) {
  struct Case {
    const char* name;
    const char* type;
  };
  for (const Case& c : std::vector<Case>{{"CPU Fan", "CPU"},
                                         {"Processor cooler", "CPU"},
                                         {"Case Fan 3", "Case"},
                                         {"System Fan #2", "Case"},
                                         {"AIO Pump", "Radiator"},
                                         {"Chipset Fan", "Chipset"},
                                         {"Fan #2", "CPU"},
                                         {"Fan #5", "Case"}}) {
    // Just the name is filled in, so the type has to follow from it alone.
    MotherboardFanInfo fan;
    fan.name = c.name;
    EXPECT_EQ(ClassifyFanType(fan), c.type) << c.name;
  }
}

// Month and day are swapped when the first part can be a month: 12/25/2023 becomes 25/12/2023,
// while 25/12/2023 stays because there is no month 25. Empty parts are skipped, so "1//2/3" counts
// as 1, 2, 3 and gives "2/1/3". The last case shows that a part needs only to begin with a number:
// " 5a" is read as 5, but its text is moved unchanged.
TEST(MotherboardBiosDate, DayFirstOrUnchanged) {
  struct Case {
    const char* in;
    const char* out;
  };
  for (const Case& c : std::vector<Case>{{"12/25/2023", "25/12/2023"},
                                         {"25/12/2023", "25/12/2023"},
                                         {"2023/05/17", "2023/05/17"},
                                         {"1//2/3", "2/1/3"},
                                         {"20230517", "20230517"},
                                         {"", ""},
                                         {"1/2", "1/2"},
                                         // Not numbers, or out of range: left as they are.
                                         {"ab/cd/2023", "ab/cd/2023"},
                                         {"05/xx/2023", "05/xx/2023"},
                                         {"99999999999/1/2023", "99999999999/1/2023"},
                                         {" 5a/17/2023", "17/ 5a/2023"}}) {
    EXPECT_EQ(FormatBiosDate(c.in), c.out) << c.in;
  }
}

// A hardware name recognised as a chip fills the chip field and must not be taken for the board's
// maker or product.
TEST_F(MotherboardRules, SuperIoChipNameIsDetectedOnce) {
  auto board = Read({Sensor("Voltage", "Vcore", 1.2, "Nuvoton NCT6798D")});
  EXPECT_EQ(board.superio_chip, "Nuvoton NCT6798D");
  EXPECT_EQ(board.manufacturer, "Unknown");
  EXPECT_EQ(board.product, "Unknown");
  // The cache is filled: a later answer naming other hardware changes nothing.
  board = Read({Sensor("Voltage", "Vcore", 1.2, "ITE IT8689E")});
  EXPECT_EQ(board.superio_chip, "Nuvoton NCT6798D");
}

// The maker is given in a fixed spelling, "Lenovo", whereas product and model keep the hardware
// name exactly as the sensor program wrote it.
TEST_F(MotherboardRules, BoardNameGivesMakerAndProduct) {
  const auto board = Read({Sensor("Temperature", "Temperature #1", 41, "LENOVO 3717")});
  EXPECT_EQ(board.manufacturer, "Lenovo");
  EXPECT_EQ(board.product, "LENOVO 3717");
  EXPECT_EQ(board.model, "LENOVO 3717");
  EXPECT_EQ(board.superio_chip, "");
  // A single "Temperature #1" is the system temperature; the others stay 0,
  // not -1, because the list is not empty.
  EXPECT_DOUBLE_EQ(board.system_temperature_celsius, 41);
  EXPECT_EQ(board.chipset_temperature_celsius, 0);
  EXPECT_EQ(board.pch_temperature_celsius, 0);
}

// A single voltage is enough for the record to count as LHM. The temperatures are -1 because their
// list is empty; a list with entries would leave unmatched ones at 0.
TEST_F(MotherboardRules, OnlyVoltagesRunNoFallback) {
  const auto board = Read({Sensor("Voltage", "+12V", 12.1)});
  EXPECT_EQ(board.data_source, DataSource::LHM);
  EXPECT_EQ(board.system_temperature_celsius, -1);
  EXPECT_EQ(board.chipset_temperature_celsius, -1);
  EXPECT_TRUE(board.fans.empty());
}

// "Fan #1" and "Fan #12" both have 1 as their first digit, so "Fan Control #1" could fit either,
// and the order of the list decides. "Pump Control" and "RGB Header" have no digit and link to
// nothing.
TEST_F(MotherboardRules, FanValuesTruncateAndControlsLink) {
  const auto board = Read({Sensor("Fan", "Fan #1", 99.9), Sensor("Fan", "Fan #12", 500), Sensor("Fan", "Fan #2", 700),
                           Sensor("Control", "Fan Control #1", 30), Sensor("Control", "Pump Control", 80),
                           Sensor("Control", "RGB Header", 10), Sensor("Fan", "Huge", 1e300)});
  ASSERT_EQ(board.fans.size(), 4u);
  // The fraction is cut off, not rounded: 99.9 becomes 99.
  EXPECT_EQ(board.fans[0].rpm, 99);
  EXPECT_EQ(board.fans[0].max_rpm, 0);
  // Only the first fan with the same first digit is linked.
  EXPECT_EQ(board.fans[0].control_mode, "PWM");
  EXPECT_EQ(board.fans[1].control_mode, "Auto");
  EXPECT_EQ(board.fans[2].control_mode, "Auto");
  // 1e300 is held at the largest int. Converting a double that does not fit straight to int is
  // undefined behaviour, so the limit has to be applied before the cast.
  EXPECT_EQ(board.fans[3].rpm, 2147483647);
  ASSERT_EQ(board.control_sensors.size(), 3u);
  EXPECT_EQ(board.control_sensors[1].control_type, "Pump");
  EXPECT_EQ(board.control_sensors[2].control_type, "RGB");
  // Of the three controls just "Fan Control #1" yields a capability; the pump and the RGB header
  // are listed as controls but not here.
  EXPECT_EQ(board.fan_capabilities.size(), 1u);
}

// The readings of B come first in the input, yet A is first in the result, since batteries are
// ordered by name. A charge of 96 gives "Full", and 50 with no sign of charging or discharging
// gives "Idle". A wear level of 20 is "Fair" and 40 is "Poor".
TEST_F(MotherboardRules, BatteriesGroupedStatusAndCapacities) {
  const auto board =
      Read({}, {Sensor("Level", "Charge Level", 50, "B"), Sensor("Level", "Wear Level", 40, "B"),
                Sensor("Energy", "Designed Capacity", 60, "A"), Sensor("Energy", "Remaining Capacity", 20, "A"),
                Sensor("Energy", "Full Charged Capacity", 52, "A"), Sensor("Level", "Wear Level", 20, "A"),
                Sensor("Level", "Charge Level", 96, "A")});
  ASSERT_EQ(board.batteries.size(), 2u);
  EXPECT_EQ(board.batteries[0].name, "A");
  EXPECT_FLOAT_EQ(board.batteries[0].design_capacity_wh, 60);
  // Three energy readings compete for two fields. The full-charge value 52 belongs here, and the
  // remaining 20 must not replace it.
  EXPECT_FLOAT_EQ(board.batteries[0].capacity_wh, 52);
  EXPECT_EQ(board.batteries[0].status, "Full");
  EXPECT_EQ(board.batteries[0].health, "Fair");
  EXPECT_EQ(board.batteries[1].name, "B");
  EXPECT_EQ(board.batteries[1].status, "Idle");
  EXPECT_EQ(board.batteries[1].health, "Poor");
}

// The bytes FF and FE never occur in valid UTF-8. Each is replaced by U+FFFD, which is the three
// bytes EF BF BD, and the valid text before it is kept. This holds for the sensor name and for the
// product taken from the hardware name.
TEST_F(MotherboardRules, InvalidUtf8NamesAreSanitised) {
  const auto board = Read({Sensor("Voltage", "V\xff", 1.0, "Chip\xfe")});
  ASSERT_EQ(board.voltage_sensors.size(), 1u);
  EXPECT_EQ(board.voltage_sensors[0].name, "V\xEF\xBF\xBD");
  EXPECT_EQ(board.product, "Chip\xEF\xBF\xBD");
}

// Stores the class both as a member and as the "__CLASS" property, so code that looks at either
// one sees the same row.
platform::WmiObject Row(std::string row_class, std::string name,
                        std::vector<std::pair<std::string, platform::WmiValue>> values) {
  platform::WmiObject row;
  row.class_name = row_class;
  row.properties["__CLASS"] = {platform::kVtBstr, row_class};
  row.properties["Name"] = {platform::kVtBstr, name};
  // Assigned last, so a "Name" among the values would replace the one given as a parameter.
  for (auto& [key, value] : values) row.properties[key] = value;
  return row;
}
// The members of a value are, in order, type tag, text, integer and floating-point number. Each of
// these helpers fills the one that its tag points to, so a test can offer the same reading as a
// number or as text.
platform::WmiValue I4(std::int64_t v) { return {platform::kVtI4, "", v}; }
platform::WmiValue R8(double v) { return {platform::kVtR8, "", 0, v}; }
platform::WmiValue Bstr(std::string v) { return {platform::kVtBstr, std::move(v)}; }

// Covers the readings a provider may give for a fan, and when the step reports that it contributed
// something. The result depends on fans or temperatures; the lists are appended to in either case.
TEST(MotherboardVendorProvider, FansFromTheProviderCount) {
  std::vector<MotherboardFanInfo> fans;
  std::vector<TemperatureSensorInfo> temperatures;
  std::vector<VoltageSensorInfo> voltages;
  // Answers kOk for every class and namespace, with rows for fans alone. The other queries thus
  // succeed but stay empty.
  const WmiQuery provider = [](std::string_view ns, std::string_view cls) {
    platform::WmiQueryResult result;
    result.status = platform::WmiStatus::kOk;
    if (cls == "DCIM_Fan") {
      result.objects = {Row("DCIM_Fan", "Fan 1", {{"Reading", I4(2100)}}),
                        Row("DCIM_Fan", "", {{"CurrentReading", Bstr("1800")}}),
                        Row("DCIM_Fan", "Broken", {{"Reading", I4(250000)}})};
    }
    return result;
  };
  EXPECT_TRUE(RunDellProviderStep(fans, temperatures, voltages, provider));
  // Three rows go in and two come out. The second gives its speed as the text "1800" under another
  // property and is still accepted; the third, with 250000, is dropped as no believable speed.
  ASSERT_EQ(fans.size(), 2u);
  EXPECT_EQ(fans[0].name, "Fan 1");
  EXPECT_EQ(fans[0].rpm, 2100);
  EXPECT_EQ(fans[0].max_rpm, 3000);
  EXPECT_EQ(fans[0].data_source, DataSource::PDH);
  EXPECT_EQ(fans[1].name, "Fan");

  // Voltages alone do not count as a contribution.
  fans.clear();
  const WmiQuery voltages_only = [](std::string_view, std::string_view cls) {
    platform::WmiQueryResult result;
    result.status = platform::WmiStatus::kOk;
    if (cls == "DCIM_NumericSensor") {
      result.objects = {Row("DCIM_NumericSensor", "PSU", {{"BaseUnits", Bstr("Volts")}, {"CurrentReading", R8(12.1)}})};
    }
    return result;
  };
  // False does not mean that the lists were left alone: the voltage has been added all the same,
  // as the next check shows.
  EXPECT_FALSE(RunDellProviderStep(fans, temperatures, voltages, voltages_only));
  ASSERT_EQ(voltages.size(), 1u);
  // Nominal, minimum and maximum all repeat the one measured value, since the row offers nothing
  // else to fill them with.
  EXPECT_DOUBLE_EQ(voltages[0].nominal_voltage, 12.1);
  EXPECT_DOUBLE_EQ(voltages[0].min_voltage, 12.1);
  EXPECT_DOUBLE_EQ(voltages[0].max_voltage, 12.1);

  // No provider installed: false, nothing added.
  const WmiQuery absent = [](std::string_view, std::string_view) { return platform::WmiQueryResult{}; };
  // Emptied by hand because the step adds to its lists; the voltage from the call before would
  // otherwise spoil the check below.
  voltages.clear();
  EXPECT_FALSE(RunDellProviderStep(fans, temperatures, voltages, absent));
  EXPECT_TRUE(fans.empty() && temperatures.empty() && voltages.empty());
}

// One class carries several kinds of sensor, and the unit text decides which list a row joins:
// "RPM" sends "Blower" to the fans. A DCIM_TemperatureProbe row needs no unit, as its class
// already says what it measures. "Hot" at 150 appears in neither list.
TEST(MotherboardVendorProvider, NumericSensorUnits) {
  std::vector<MotherboardFanInfo> fans;
  std::vector<TemperatureSensorInfo> temperatures;
  std::vector<VoltageSensorInfo> voltages;
  CollectDcimSensors({Row("DCIM_NumericSensor", "Load", {{"BaseUnits", Bstr("Percent")}, {"CurrentReading", R8(55)}}),
                      Row("DCIM_NumericSensor", "Hot", {{"Units", Bstr("DegC")}, {"CurrentReading", R8(150)}}),
                      Row("DCIM_NumericSensor", "Blower", {{"BaseUnits", Bstr("RPM")}, {"Reading", I4(4200)}}),
                      Row("DCIM_TemperatureProbe", "Inlet", {{"CurrentReading", I4(23)}})},
                     fans, temperatures, voltages);
  ASSERT_EQ(temperatures.size(), 2u);
  EXPECT_EQ(temperatures[0].name, "Load");  // "percent" contains "c"
  EXPECT_EQ(temperatures[1].name, "Inlet");
  ASSERT_EQ(fans.size(), 1u);
  EXPECT_EQ(fans[0].rpm, 4200);
}

// Zone values are tenths of a kelvin: 3182 is 318.2 K, less 273.15 gives 45.05 °C. The first zone
// becomes the system temperature and the second the chipset temperature.
TEST(MotherboardFallbacks, TwoThermalZonesAndNoProbes) {
  bool probes_read = false;
  const WmiQuery query = [&](std::string_view ns, std::string_view cls) {
    platform::WmiQueryResult result;
    result.status = platform::WmiStatus::kOk;
    if (cls == "MSAcpi_ThermalZoneTemperature") {
      result.objects = {Row(std::string(cls), "z0", {{"CurrentTemperature", I4(3182)}}),
                        Row(std::string(cls), "z1", {{"CurrentTemperature", I4(3032)}})};
    } else if (cls == "Win32_TemperatureProbe") {
      // Set from inside the query, so the test can tell whether the probe class was asked for at
      // all, not just whether it gave rows.
      probes_read = true;
    }
    return result;
  };
  std::vector<MotherboardFanInfo> fans;
  std::vector<TemperatureSensorInfo> temperatures;
  std::vector<VoltageSensorInfo> voltages;
  MotherboardInfo info;
  RunWmiSensorFallbacks(fans, temperatures, voltages, info, query);
  ASSERT_EQ(temperatures.size(), 2u);
  EXPECT_EQ(temperatures[0].name, "Thermal Zone 0");
  // The list entry has passed through a float, which near 45 moves in steps of about 0.000004, so
  // the expected value takes the same route. The values in info keep double precision, hence the
  // much tighter 1e-9 below.
  EXPECT_DOUBLE_EQ(temperatures[0].temperature_celsius, static_cast<double>(static_cast<float>(318.2 - 273.15)));
  EXPECT_NEAR(info.system_temperature_celsius, 45.05, 1e-9);
  EXPECT_NEAR(info.chipset_temperature_celsius, 30.05, 1e-9);
  // Probes are a second choice: once the zones have given temperatures, the query for them must
  // not run.
  EXPECT_FALSE(probes_read);
}

}  // namespace
