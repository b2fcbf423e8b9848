#pragma once
// The processor record: what the processor is and its live figures.

#include <cstdint>
#include <string>
#include <vector>

#include "Core/hardware-monitoring/data_source.h"

namespace vantorix::hardware {

struct CpuInfo {
  std::string name;                // brand text, trimmed
  std::int32_t cores = 0;          // physical cores
  std::int32_t threads = 0;        // logical processors
  double usage_percent = 0;        // total processor time
  double temperature_celsius = 0;  // package temperature (sensor program)
  double base_frequency_mhz = 0;   // highest per-core counter clock
  double voltage_volts = 0;
  double power_watts = 0;
  std::int32_t fan_rpm = 0;               // processor fan (motherboard sensors)
  std::vector<double> core_usages;        // index = core number - 1
  std::vector<double> core_temperatures;  // index = core number - 1
  std::vector<double> core_frequencies;   // MHz, index = core number - 1
  std::string l1_cache = "N/A";
  std::string l2_cache = "N/A";
  std::string l3_cache = "N/A";
  std::string socket_designation = "Unknown";
  std::string manufacturing_process = "Unknown";
  std::string stepping = "Unknown";
  std::string die_size;  // empty when the name matches no row
  std::string c_states = "Unknown";
  std::string p_states = "Unknown";
  bool turbo_boost_enabled = false;
  std::string turbo_boost_status = "Unknown";
  DataSource data_source = DataSource::None;
};

}  // namespace vantorix::hardware
