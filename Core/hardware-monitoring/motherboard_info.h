/*
 * Plain value types that hold one board reading; they have no methods. The reader in
 * motherboard_monitor.cpp builds the sensor entries in local vectors, copies them into one
 * MotherboardInfo and returns that by value. Text and lists are owned by the structs, so a
 * finished record does not depend on the sensor lists it came from. Entries refer to one another
 * by name text, not by pointer or index.
 */
#pragma once
// The motherboard record: what the board is, its temperatures, sensors and
// batteries. A default record holds the "nothing known" values below.

#include <cstdint>
#include <string>
#include <vector>

#include "Core/hardware-monitoring/data_source.h"

namespace vantorix::hardware {

// For a row from the sensor program, name and rail hold the same text, and the minimum and maximum
// are copied from that row's Min and Max.
struct VoltageSensorInfo {
  std::string name;
  std::string rail;
  double voltage_volts = 0;
  double min_voltage = 0;
  double max_voltage = 0;
  // Derived by ResolveNominalVoltage; it is negative for a -12V rail and equals the measured value
  // when neither name nor voltage range matches.
  double nominal_voltage = 0;
  bool is_valid = false;
  DataSource data_source = DataSource::None;
};

// The two point lists are separate vectors and the type does not tie their lengths, so compare
// both sizes before pairing them by index.
struct FanCurveInfo {
  std::vector<double> temperature_points;
  std::vector<double> speed_points;
  std::string curve_type;
  bool is_custom = false;
};

struct MotherboardFanInfo {
  std::string name;
  std::string fan_id;
  std::int32_t rpm = 0;
  // The 3000 is a placeholder; a sensor-program row replaces it with its own Max, even when that
  // is 0.
  std::int32_t max_rpm = 3000;
  double duty_cycle_percent = 0;
  bool is_controllable = false;
  bool is_valid = false;
  std::string location;
  DataSource data_source = DataSource::None;
  // Linking a fan control writes the same percentage here and to duty_cycle_percent.
  double pwm_percentage = 0;
  double target_temperature = 0;
  std::string fan_type = "Unknown";
  // Becomes "PWM" once LinkFanControls pairs the fan with a control.
  std::string control_mode = "Auto";
  FanCurveInfo current_curve;
};

struct FanCapabilityInfo {
  // Holds the name of the control the entry was built from, which can differ from the fan's own
  // fan_id.
  std::string fan_id;
  std::string control_mode;
  double target_temperature = 0;
  std::int32_t min_rpm = 0;
  std::int32_t max_rpm = 0;
  bool is_controllable = false;
  FanCurveInfo fan_curve;
};

struct TemperatureSensorInfo {
  std::string name;
  double temperature_celsius = 0;
  DataSource data_source = DataSource::None;
  bool is_valid = false;
};

struct ControlSensorInfo {
  std::string name;
  std::string control_type;
  double percentage = 0;
  double target_value = 0;
  bool is_controllable = false;
  bool is_valid = false;
  DataSource data_source = DataSource::None;
};

struct ClockSensorInfo {
  std::string name;
  std::string clock_type;
  double frequency_mhz = 0;
  double base_frequency_mhz = 0;
  bool is_valid = false;
  DataSource data_source = DataSource::None;
};

struct DataSensorInfo {
  std::string name;
  std::string data_type;
  double rate_mbps = 0;
  double max_rate_mbps = 0;
  bool is_valid = false;
  DataSource data_source = DataSource::None;
};

struct LoadSensorInfo {
  std::string name;
  std::string load_type;
  double load_percent = 0;
  double max_load_percent = 0;
  bool is_valid = false;
  DataSource data_source = DataSource::None;
};

struct VrmSensorInfo {
  std::string name;
  double temperature_celsius = 0;
  double voltage_volts = 0;
  double current_amperes = 0;
  double power_watts = 0;
  bool is_valid = false;
};

struct BatterySensorInfo {
  std::string name;
  float charge_percent = 0;
  float voltage = 0;
  float current = 0;
  // The sign carries the direction: above 0 gives the status "Charging", below 0 "Discharging".
  float power_watts = 0;
  float capacity_wh = 0;         // full-charge capacity
  float design_capacity_wh = 0;  // capacity the battery was designed for
  float wear_level_percent = 0;
  float temperature = 0;
  std::int32_t charge_cycles = 0;
  std::string status = "Unknown";
  std::string health = "Unknown";
  std::int32_t time_remaining_minutes = -1;  // nothing measures it
  bool is_present = false;
};

struct MotherboardInfo {
  std::string model;  // always the same text as product after a read
  std::string manufacturer = "Unknown";
  std::string product = "Unknown";
  std::string bios_version = "Unknown";
  std::string bios_date = "Unknown";
  std::string socket = "Unknown";
  std::string form_factor = "Unknown";  // no source
  std::string superio_chip = "Unknown";
  std::string motherboard_serial = "Unknown";
  std::string motherboard_part_number = "Unknown";
  std::string motherboard_version = "Unknown";
  std::string bios_serial = "Unknown";  // no source
  std::string smbios_version = "Unknown";
  std::string smbios_major_version = "Unknown";
  std::string smbios_minor_version = "Unknown";
  // While a read is running, 0 means not mapped yet. It turns into -1 only if the temperature list
  // is still empty at the end, so a board with other sensors can keep 0 here.
  double chipset_temperature_celsius = 0;  // -1: none
  double pch_temperature_celsius = 0;      // -1: none
  double system_temperature_celsius = 0;   // -1: none
  std::vector<VoltageSensorInfo> voltage_sensors;
  std::vector<MotherboardFanInfo> fans;
  std::vector<FanCapabilityInfo> fan_capabilities;
  std::vector<TemperatureSensorInfo> temperature_sensors;
  std::vector<ControlSensorInfo> control_sensors;
  std::vector<ClockSensorInfo> clock_sensors;  // no source
  std::vector<DataSensorInfo> data_sensors;    // no source
  std::vector<LoadSensorInfo> load_sensors;    // no source
  bool rgb_supported = false;                  // no source
  bool rgb_enabled = false;
  std::string rgb_mode = "Unknown";
  std::string rgb_color = "Unknown";
  std::int32_t rgb_brightness_percent = 0;
  std::int32_t rgb_speed_percent = 0;
  std::vector<BatterySensorInfo> batteries;
  std::vector<std::string> rgb_available_modes;
  std::vector<VrmSensorInfo> vrm_sensors;  // no source
  // Ends as LHM when there is a voltage, fan or temperature entry and as PDH otherwise; None is
  // what a default record shows.
  DataSource data_source = DataSource::None;
};

}  // namespace vantorix::hardware
