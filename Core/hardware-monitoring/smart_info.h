#pragma once
// One disk's SMART reading as the two SMART readers (smartctl and libcdi) hand
// it to the storage enumeration and the SMART collection. Plain value types.

#include <cstdint>
#include <string>
#include <vector>

namespace vantorix::hardware {

// One ATA attribute, named as the telemetry's SmartAttribute message.
struct SmartAttributeInfo {
  std::uint8_t id = 0;
  std::string name = "Unknown";
  std::uint32_t current_value = 0;
  std::uint32_t worst_value = 0;
  std::uint32_t threshold = 0;
  std::uint64_t raw_value = 0;
  std::string status = "Unknown";  // "OK", "Warning", "Critical" or "Unknown"
  std::string description;         // always empty
};

// A default-constructed SmartInfo is "empty".
struct SmartInfo {
  std::string model;
  std::string serial_number;
  std::string firmware_version;
  std::string form_factor;
  std::int32_t rotation_rate = 0;  // rpm; 0 for solid-state drives and when not reported
  bool smart_available = false;    // SMART data was obtained
  bool smart_passed = false;       // the drive passed its self-assessment
  double temperature = 0;          // degrees Celsius
  double min_temperature = 0;
  double max_temperature = 0;
  std::uint32_t crc_errors = 0;
  bool is_nvme = false;
  std::uint8_t critical_warning = 0;  // NVMe critical-warning bits
  std::uint8_t available_spare = 0;   // percent
  std::uint8_t available_spare_threshold = 0;
  std::uint8_t percentage_used = 0;
  std::uint64_t data_units_read = 0;
  std::uint64_t data_units_written = 0;
  std::uint32_t power_on_hours = 0;
  std::uint32_t power_cycles = 0;
  std::uint32_t reallocated_sectors = 0;
  std::uint32_t pending_sectors = 0;
  std::uint32_t uncorrectable_errors = 0;
  std::uint32_t media_errors = 0;
  std::uint32_t unsafe_shutdowns = 0;          // NVMe unsafe shutdowns or ATA power-off retracts
  std::vector<SmartAttributeInfo> attributes;  // ATA attribute table, in the order read
  // True when the reading carries a health verdict (a self-assessment result or
  // an NVMe health log). Without one, smart_passed false means "not known",
  // not "failed", and users must not report the disk as failing.
  bool verdict_known = false;
};

}  // namespace vantorix::hardware
