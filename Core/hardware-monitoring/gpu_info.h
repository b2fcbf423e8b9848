#pragma once
// The graphics record: one adapter, the first the sensor program names.
// -1 in a numeric field marks a figure the adapter does not report.

#include <cstdint>
#include <string>
#include <vector>

#include "Core/hardware-monitoring/data_source.h"

namespace vantorix::hardware {

struct GpuFanReading {
  std::int32_t rpm = 0;
  double percent = 0;
};

struct GpuInfo {
  std::string name;
  double utilization_percent = 0;
  double temperature_celsius = 0;
  double core_clock_mhz = 0;
  double memory_clock_mhz = 0;
  double memory_usage_percent = 0;
  std::int32_t vram_total_mb = 0;
  std::int32_t vram_used_mb = 0;
  std::int32_t vram_free_mb = 0;
  double power_watts = 0;
  double voltage_volts = 0;
  std::int32_t fan_rpm = 0;
  double hot_spot_temperature_celsius = 0;
  double shader_clock_mhz = 0;
  double memory_controller_load_percent = 0;
  double bus_interface_load_percent = 0;
  double video_engine_load_percent = 0;
  double bus_interface_load_max_percent = 0;
  double video_engine_load_max_percent = 0;
  double fan_percent = 0;
  std::vector<GpuFanReading> fans;  // in fan-name order
  std::string driver_version;
  std::string vendor_name;
  std::string vram_type;
  std::int32_t bus_width = 0;
  std::int32_t pcie_generation = 0;
  std::int32_t pcie_lanes = 0;
  bool driver_installed = false;
  std::string driver_status_message;
  DataSource data_source = DataSource::None;
};

}  // namespace vantorix::hardware
