/*
 * Plain value records that carry memory data from the detector and the collector to their readers.
 * Their defaults stand for "not known": texts start as "Unknown" and numbers as 0, so a partly
 * filled record can still be shown.
 */
#pragma once
// Memory modules and the memory summary. MB means 2^20 bytes.

#include <cstdint>
#include <string>
#include <vector>

#include "Core/hardware-monitoring/data_source.h"

namespace vantorix::hardware {

// Capacity, speeds and voltage are held both as numbers and as display texts made from them; a
// number of 0 goes with the text "Unknown".
struct MemoryModuleInfo {
  std::int32_t module_number = 0;  // position in the enumeration, from 1
  std::string manufacturer = "Unknown";
  std::string part_number = "Unknown";
  std::string memory_type = "Unknown";
  std::string rated_speed = "Unknown";
  std::string configured_speed = "Unknown";
  std::string capacity = "Unknown";  // "<whole GB> GB"
  std::string serial_number = "Unknown";
  std::string form_factor = "Unknown";
  std::string bank_label = "Unknown";
  std::string voltage = "Unknown";  // "1.20V"
  std::uint64_t capacity_bytes = 0;
  std::uint32_t speed_mhz = 0;
  std::uint32_t configured_speed_mhz = 0;
  double voltage_volts = 0;
};

struct MemoryInfo {
  std::int32_t total_mb = 0;
  std::int32_t used_mb = 0;
  std::int32_t available_mb = 0;
  // On a scale of 0 to 100, not a fraction.
  double utilization_percent = 0;
  std::int32_t virtual_total_mb = 0;
  std::int32_t virtual_used_mb = 0;
  std::int32_t virtual_available_mb = 0;
  std::int32_t paged_pool_mb = 0;
  std::int32_t nonpaged_pool_mb = 0;
  std::int32_t committed_mb = 0;
  std::int32_t cached_mb = 0;
  std::vector<MemoryModuleInfo> modules;
  // This and the next three texts describe the first module, not a mix.
  std::string memory_type = "Unknown";
  std::string memory_speed = "Unknown";
  std::string memory_manufacturer = "Unknown";
  std::string memory_form_factor = "Unknown";
  std::int32_t module_count = 0;
  // Distinct bank labels, or the module count when there are no labels.
  std::int32_t bank_count = 0;
  DataSource data_source = DataSource::None;
};

}  // namespace vantorix::hardware
