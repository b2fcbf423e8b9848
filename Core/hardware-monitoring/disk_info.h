#pragma once
// DiskInfo: one drive of the storage list. Field names are those of the
// telemetry's StorageTelemetry message, which the collector fills one to one
// (manufacturer is read by the inventory only). A plain value type.
//
// On this platform a drive is a whole disk, named by the mount point of its
// main mounted volume ("/" for the disk holding the root file system), or by
// its kernel name ("sdb") when none of its volumes is mounted.

#include <cstdint>
#include <string>
#include <vector>

#include "Core/hardware-monitoring/smart_info.h"

namespace vantorix::hardware {

struct TemperatureHistoryInfo {
  std::uint32_t hours_ago = 0;
  double temperature_celsius = 0;
  std::uint32_t minutes_at_temperature = 0;
};

struct DiskInfo {
  std::string device_id;
  std::string device_type = "Unknown";  // "NVMe", "SSD", "External" or "HDD"
  std::int32_t total_gb = 0;
  std::int32_t used_gb = 0;
  std::int32_t free_gb = 0;
  double usage_percent = 0;
  double temperature_celsius = 0;
  double read_speed_mbps = 0;
  double write_speed_mbps = 0;
  std::string smart_status = "Unknown";
  std::string model_family = "Unknown";
  std::string model = "Unknown";
  std::string serial_number = "Unknown";
  std::string firmware_version = "Unknown";
  std::string interface_type = "Unknown";
  std::string interface_speed = "Unknown";
  std::string form_factor = "Unknown";
  std::int32_t rotation_rate_rpm = 0;
  std::string manufacturer = "Unknown";
  std::vector<double> temperature_sensors;
  std::vector<std::string> temperature_sensor_names;
  double available_spare_percent = 100.0;
  double available_spare_threshold = 5.0;
  double percentage_used = 0;
  std::uint64_t data_units_read = 0;
  std::uint64_t data_units_written = 0;
  std::uint64_t host_read_commands = 0;
  std::uint64_t host_write_commands = 0;
  std::uint64_t controller_busy_time_minutes = 0;
  std::uint32_t critical_warning = 0;
  std::uint32_t power_cycles = 0;
  std::uint32_t power_on_hours = 0;
  std::uint32_t unsafe_shutdowns = 0;
  std::uint32_t media_errors = 0;
  std::uint32_t reallocated_sectors = 0;
  std::uint32_t pending_sectors = 0;
  double min_temperature = 0;
  double max_temperature = 0;
  std::uint32_t time_above_60c_minutes = 0;
  std::uint32_t time_above_70c_minutes = 0;
  std::uint32_t time_above_80c_minutes = 0;
  double active_time_percent = 0;
  double average_response_time_ms = 0;
  std::uint32_t queue_length = 0;
  std::uint32_t read_iops = 0;
  std::uint32_t write_iops = 0;
  double read_latency_ms = 0;
  double write_latency_ms = 0;
  bool performance_calculating = false;
  bool thermal_throttling_active = false;
  std::string thermal_state = "Normal";
  std::vector<SmartAttributeInfo> smart_attributes;
  std::uint64_t total_bytes_written = 0;
  std::uint64_t total_bytes_read = 0;
  std::uint32_t estimated_remaining_life_days = 0;
  double wear_leveling_count = 0;
  std::uint32_t bytes_per_sector = 512;
  std::uint32_t physical_bytes_per_sector = 512;
  bool is_removable = false;
  bool supports_trim = false;
  bool write_cache_enabled = false;
  bool command_queuing_enabled = false;
  std::uint32_t max_queue_depth = 32;
  bool predictive_failure = false;
  std::uint32_t bad_sector_count = 0;
  std::uint32_t seek_error_rate = 100;
  std::uint32_t command_timeouts = 0;
  std::uint32_t interface_errors = 0;
  std::uint32_t crc_errors = 0;
  double cache_hit_rate = 0;
  double write_amplification = 0;
  std::uint32_t queue_full_events = 0;
  std::uint32_t daily_timeouts = 0;
  std::string current_power_state = "Unknown";
  std::uint32_t pending_sector_count = 0;
  std::uint32_t uncorrectable_sector_count = 0;
  std::int32_t temperature_warning_threshold = 0;
  std::int32_t temperature_critical_threshold = 0;
  double power_consumption_watts = 0;
  bool supports_power_management = false;
  bool supports_encryption = false;
  bool encryption_enabled = false;
  bool supports_secure_erase = false;
  double wear_leveling_indicator = 0;
  std::uint32_t program_erase_cycles = 0;
  std::uint32_t reserve_block_count = 0;
  double controller_temperature_celsius = 0;
  std::uint32_t pcie_link_errors = 0;
  std::uint32_t load_cycle_count = 0;
  std::uint32_t g_sense_error_rate = 0;
  std::uint32_t hardware_ecc_recovered = 0;
  std::string background_scan_status = "Not supported";
  std::uint32_t background_scan_progress = 0;
  std::uint32_t background_scan_errors = 0;
  std::vector<TemperatureHistoryInfo> temperature_history;
};

}  // namespace vantorix::hardware
