// Whole motherboard reads against fixture machines: their firmware tables,
// thermal zones and hwmon chips, and the sensor program's answer for them.

#include <atomic>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "Core/hardware-monitoring/LHMService/integration/lhm_service_loader.h"
#include "Core/hardware-monitoring/motherboard_monitor.h"
#include "Platform/paths.h"
#include "support/build_paths.h"

namespace {

using namespace vantorix::hardware;
namespace fs = std::filesystem;

// Each test calls Use first, then reads the board. The system root and the motherboard caches are
// process-wide state, so both Use and TearDown change the root and then drop the caches. Without
// the second step, values cached for one machine would show up in the next test.
class MotherboardFixture : public ::testing::Test {
 protected:
  void Use(const std::string& machine) {
    root_ = fs::path(VANTORIX_FIXTURES_DIR) / "motherboard" / machine;
    vantorix::platform::SetSystemRoot(root_);
    ResetMotherboardCaches();
  }
  // Runs even when a fatal assertion has ended the test body early, so the root does not stay on a
  // fixture folder.
  void TearDown() override {
    vantorix::platform::SetSystemRoot("/");
    ResetMotherboardCaches();
  }
  // The two files fill separate lists because board sensors and battery sensors are handed to the
  // read apart from each other. Both are taken from the folder chosen by Use, so Use has to come
  // first.
  std::shared_ptr<const AllSensorData> SensorAnswer() const {
    auto sensors = std::make_shared<AllSensorData>();
    ParseSensorDataJson(Read("lhm_motherboard.json"), sensors->motherboard_sensors);
    ParseSensorDataJson(Read("lhm_battery.json"), sensors->battery_sensors);
    return sensors;
  }
  // Builds fresh inputs on every call, which lets several threads call it at once. What those
  // calls share is dcm_, and that is atomic.
  MotherboardInfo ReadWithSensorProgram() {
    MotherboardReadInputs inputs;
    inputs.has_sensor_client = true;
    inputs.sensors = SensorAnswer();
    inputs.dcm_available = &dcm_;
    return ReadMotherboardInfo(inputs);
  }
  // A file that cannot be opened gives an empty string and no error here, so a misspelt fixture
  // name shows up later as missing sensors.
  std::string Read(const std::string& name) const {
    std::ifstream in(root_ / name);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }

  fs::path root_;
  // Starts as true, so a test that finds false knows that the read stored it and did not merely
  // leave the initial value.
  std::atomic<bool> dcm_{true};
};

// The fullest fixture: firmware texts, super I/O chip, voltages, fans with controls, temperatures
// and two batteries in one record. The ASSERT_EQ size checks stand before the indexed ones,
// because going on with a shorter vector would index past its end.
TEST_F(MotherboardFixture, LaptopWithSuperIoChipAndBatteries) {
  Use("laptop");
  const MotherboardInfo board = ReadWithSensorProgram();

  EXPECT_EQ(board.manufacturer, "LENOVO");
  EXPECT_EQ(board.product, "20XW0055GE");
  EXPECT_EQ(board.model, "20XW0055GE");
  EXPECT_EQ(board.superio_chip, "Nuvoton NCT6687D");
  EXPECT_EQ(board.bios_version, "N32ET75W (1.51 )");
  EXPECT_EQ(board.bios_date, "20230517000000.000000+000");  // the board class gives a date-time
  EXPECT_EQ(board.socket, "U3E1");
  EXPECT_EQ(board.motherboard_serial, "L1HF12345");
  EXPECT_EQ(board.motherboard_part_number, "Unknown");
  EXPECT_EQ(board.motherboard_version, "SDK0J40697 WIN");
  EXPECT_EQ(board.smbios_version, "N32ET75W (1.51 )");
  // The BIOS class reports the SMBIOS numbers as integers, which the
  // property query does not take; the registry key's release numbers fill in.
  EXPECT_EQ(board.smbios_major_version, "1");
  EXPECT_EQ(board.smbios_minor_version, "51");
  EXPECT_EQ(board.form_factor, "Unknown");
  EXPECT_EQ(board.data_source, DataSource::LHM);

  // Voltages mapped to their nominal values.
  ASSERT_EQ(board.voltage_sensors.size(), 5u);
  const std::vector<std::pair<std::string, double>> nominal = {
      {"Vcore", 1.2}, {"+12V", 12.0}, {"+3V Standby", 3.0}, {"Voltage #3", 1.0}, {"NVMe 1.8V", 1.8}};
  // Walks both lists in step, so the order of the sensors is checked as well as their values. The
  // rail has to carry the same text as the name.
  for (std::size_t i = 0; i < nominal.size(); ++i) {
    EXPECT_EQ(board.voltage_sensors[i].name, nominal[i].first);
    EXPECT_EQ(board.voltage_sensors[i].rail, nominal[i].first);
    EXPECT_DOUBLE_EQ(board.voltage_sensors[i].nominal_voltage, nominal[i].second) << nominal[i].first;
    EXPECT_EQ(board.voltage_sensors[i].data_source, DataSource::LHM);
  }

  // Fans linked to their controls by the digit in their names.
  ASSERT_EQ(board.fans.size(), 2u);
  // No control carries the digit 1, so this fan keeps the mode "Auto" and its type stays
  // "Unknown".
  EXPECT_EQ(board.fans[0].name, "Fan #1");
  EXPECT_EQ(board.fans[0].rpm, 1450);
  EXPECT_EQ(board.fans[0].max_rpm, 0);
  EXPECT_EQ(board.fans[0].control_mode, "Auto");
  EXPECT_EQ(board.fans[0].fan_type, "Unknown");
  EXPECT_EQ(board.fans[1].name, "Fan #2");
  // "Fan Control #2" shares the digit 2 with this fan. Its value of 40 therefore arrives here as
  // both PWM and duty cycle percentage and turns the mode to "PWM".
  EXPECT_EQ(board.fans[1].control_mode, "PWM");
  EXPECT_DOUBLE_EQ(board.fans[1].pwm_percentage, 40);
  EXPECT_DOUBLE_EQ(board.fans[1].duty_cycle_percent, 40);
  EXPECT_TRUE(board.fans[1].is_controllable);
  EXPECT_EQ(board.fans[1].fan_type, "CPU");
  ASSERT_EQ(board.fan_capabilities.size(), 2u);  // "CPU Fan" links to no fan but has capabilities
  EXPECT_EQ(board.fan_capabilities[0].fan_id, "Fan Control #2");
  EXPECT_EQ(board.fan_capabilities[0].control_mode, "Auto");
  EXPECT_DOUBLE_EQ(board.fan_capabilities[0].target_temperature, 60.0);
  EXPECT_EQ(board.fan_capabilities[0].max_rpm, 0);
  EXPECT_EQ(board.fan_capabilities[1].fan_id, "CPU Fan");
  ASSERT_EQ(board.control_sensors.size(), 2u);
  EXPECT_EQ(board.control_sensors[0].control_type, "Fan");

  // System, Chipset, SB Temp, PCH: the later chipset match wins.
  EXPECT_DOUBLE_EQ(board.system_temperature_celsius, 35);
  EXPECT_DOUBLE_EQ(board.chipset_temperature_celsius, 50);
  EXPECT_DOUBLE_EQ(board.pch_temperature_celsius, 55);
  EXPECT_EQ(board.temperature_sensors.size(), 4u);

  // Batteries in byte order of their names; design and full capacity apart.
  ASSERT_EQ(board.batteries.size(), 2u);
  const auto& bat0 = board.batteries[0];
  EXPECT_EQ(bat0.name, "BAT0 LGC 5B10W51867");
  EXPECT_TRUE(bat0.is_present);
  // "Full" below does not need 100 percent: 96 is already enough.
  EXPECT_FLOAT_EQ(bat0.charge_percent, 96);
  EXPECT_FLOAT_EQ(bat0.design_capacity_wh, 57);
  // The full-charge capacity, not the design figure: 50.2 of 57 Wh, about 88 percent of what the
  // battery was built for.
  EXPECT_FLOAT_EQ(bat0.capacity_wh, 50.2f);
  EXPECT_FLOAT_EQ(bat0.voltage, 12.9f);
  EXPECT_FLOAT_EQ(bat0.temperature, 31.5f);
  EXPECT_EQ(bat0.charge_cycles, 212);
  EXPECT_EQ(bat0.status, "Full");
  EXPECT_EQ(bat0.health, "Good");
  // -1 stands for no estimate; 0 would read as an empty battery.
  EXPECT_EQ(bat0.time_remaining_minutes, -1);
  const auto& bat1 = board.batteries[1];
  EXPECT_EQ(bat1.name, "BAT1 SMP 5B10W13930");
  EXPECT_EQ(bat1.status, "Discharging");
  EXPECT_EQ(bat1.health, "Fair");

  // The flag went in as true, so the read itself has cleared it, even though the sensor program
  // answered.
  EXPECT_FALSE(dcm_.load());
}

// A sensor client is present but contributes no temperatures or fans, so these come from the
// fallback sources. The record and its entries then disagree on origin: each probe is marked PDH
// while the whole record still says LHM.
TEST_F(MotherboardFixture, ServerBoardFallsBackToBoardProbesAndFans) {
  Use("server");
  const MotherboardInfo board = ReadWithSensorProgram();

  EXPECT_EQ(board.manufacturer, "Supermicro");
  EXPECT_EQ(board.product, "X11SPL-F");
  EXPECT_EQ(board.socket, "CPU1");
  EXPECT_EQ(board.motherboard_version, "1.02");
  EXPECT_EQ(board.superio_chip, "Unknown");  // the sensor program named no board hardware
  // The firmware's date is not month-first, so the board class has none; the
  // registry's text is kept as it is.
  EXPECT_EQ(board.bios_date, "2023/12/25");
  EXPECT_EQ(board.smbios_major_version, "Unknown");
  EXPECT_EQ(board.smbios_version, "3.4");

  // No thermal zones: two board probes (the processor's chip is not one),
  // the first also the system temperature; one turning fan.
  ASSERT_EQ(board.temperature_sensors.size(), 2u);
  EXPECT_EQ(board.temperature_sensors[0].name, "Temperature Probe");
  EXPECT_DOUBLE_EQ(board.temperature_sensors[0].temperature_celsius, 38.0);
  EXPECT_EQ(board.temperature_sensors[0].data_source, DataSource::PDH);
  EXPECT_DOUBLE_EQ(board.temperature_sensors[1].temperature_celsius, 41.0);
  EXPECT_DOUBLE_EQ(board.system_temperature_celsius, 38.0);
  EXPECT_DOUBLE_EQ(board.chipset_temperature_celsius, 0);  // the list is not empty, so not -1
  ASSERT_EQ(board.fans.size(), 1u);
  EXPECT_EQ(board.fans[0].name, "System Fan");
  EXPECT_EQ(board.fans[0].rpm, 1200);
  EXPECT_EQ(board.fans[0].max_rpm, 3000);
  EXPECT_EQ(board.fans[0].location, "System");
  EXPECT_EQ(board.fans[0].fan_id, "");
  EXPECT_TRUE(board.batteries.empty());
  EXPECT_EQ(board.data_source, DataSource::LHM);
}

// With neither firmware tables nor a sensor client, every text checked here must read "Unknown"
// and the three temperatures must be -1. The record's source is then PDH, unlike the server board,
// where a client was present.
TEST_F(MotherboardFixture, VirtualMachineWithoutDmi) {
  Use("vm");
  MotherboardReadInputs inputs;  // no sensor program either
  inputs.dcm_available = &dcm_;
  const MotherboardInfo board = ReadMotherboardInfo(inputs);
  // The pointers lead into board, which outlives the loop. A failure prints the value but not
  // which of the fields held it.
  for (const std::string* field :
       {&board.manufacturer, &board.product, &board.model, &board.bios_version, &board.bios_date, &board.socket,
        &board.superio_chip, &board.motherboard_serial, &board.motherboard_part_number, &board.motherboard_version,
        &board.smbios_version, &board.smbios_major_version, &board.smbios_minor_version}) {
    EXPECT_EQ(*field, "Unknown");
  }
  EXPECT_EQ(board.system_temperature_celsius, -1);
  EXPECT_EQ(board.chipset_temperature_celsius, -1);
  EXPECT_EQ(board.pch_temperature_celsius, -1);
  EXPECT_TRUE(board.fans.empty());
  EXPECT_TRUE(board.voltage_sensors.empty());
  EXPECT_TRUE(board.batteries.empty());
  EXPECT_EQ(board.data_source, DataSource::PDH);
  EXPECT_FALSE(dcm_.load());
}

// No sensor client is given, so the temperatures come from the thermal zones. Being recognised as
// a Dell system is not enough to leave the flag set.
TEST_F(MotherboardFixture, DellBoardWithoutItsProviderAndZoneNumbering) {
  Use("dell");
  MotherboardReadInputs inputs;
  inputs.dcm_available = &dcm_;
  EXPECT_TRUE(IsDellSystem());
  const MotherboardInfo board = ReadMotherboardInfo(inputs);
  EXPECT_EQ(board.manufacturer, "Dell Inc.");
  EXPECT_EQ(board.bios_date, "20220308000000.000000+000");
  EXPECT_FALSE(dcm_.load());  // no provider namespace, nothing contributed
  // Zone 0 reads below 0 °C and is dropped, yet still numbered.
  ASSERT_EQ(board.temperature_sensors.size(), 2u);
  EXPECT_EQ(board.temperature_sensors[0].name, "Thermal Zone 1");
  EXPECT_EQ(board.temperature_sensors[1].name, "Thermal Zone 2");
  // Zone temperatures are counted in tenths of a kelvin, so a whole degree Celsius cannot be met
  // exactly: 313.2 - 273.15 is 40.05. The tolerance of 0.06 just covers that 0.05.
  EXPECT_NEAR(board.chipset_temperature_celsius, 40.0, 0.06);
  // Zone 1 supplies the chipset value by its number, not by its place in the list. The dropped
  // zone 0 leaves the system temperature at 0, and not at -1, since the list has entries.
  EXPECT_EQ(board.system_temperature_celsius, 0);
}

// The laptop's data is in place, yet the manufacturer is "Unknown" and not "LENOVO": a null
// monitor causes no read at all. The temperature is 0 here, unlike the -1 of a read that found no
// sensors.
TEST_F(MotherboardFixture, NullMonitorGivesTheDefaultRecord) {
  Use("laptop");
  const MotherboardInfo board = GetMotherboardInfoFromMonitor(nullptr);
  EXPECT_EQ(board.model, "");
  EXPECT_EQ(board.manufacturer, "Unknown");
  EXPECT_EQ(board.rgb_mode, "Unknown");
  EXPECT_EQ(board.rgb_color, "Unknown");
  EXPECT_EQ(board.system_temperature_celsius, 0);
  EXPECT_EQ(board.data_source, DataSource::None);
}

// Use has just emptied the caches, so the eight threads may all try to fill them together. Each
// one must still come back with the complete record.
TEST_F(MotherboardFixture, ConcurrentFirstReadsAgree) {
  Use("laptop");
  std::vector<MotherboardInfo> boards(8);
  std::vector<std::thread> threads;
  for (auto& board : boards) {
    // The vector has its final size before the first thread starts, so the captured references
    // stay valid, and each thread writes to its own element. The results are compared after all
    // threads have been joined.
    threads.emplace_back([&] { board = ReadWithSensorProgram(); });
  }
  for (auto& thread : threads) thread.join();
  for (const auto& board : boards) {
    EXPECT_EQ(board.superio_chip, "Nuvoton NCT6687D");
    EXPECT_EQ(board.product, "20XW0055GE");
    EXPECT_EQ(board.batteries.size(), 2u);
  }
}

}  // namespace
