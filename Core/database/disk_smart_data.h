#pragma once
// One disk's SMART reading as the SMART collection fills it and
// DbOperationsHandler::StoreSmartData writes it (one smart_data row).

#include <string>

namespace Vantorix::Database {

struct DiskSmartData {
  std::string drive_letter;  // the name under which the disk is stored
  std::string device_model;
  std::string serial_number;
  int temperature_celsius = 0;
  int power_on_hours = 0;
  int power_cycles = 0;
  std::string health_status;
  int health_percentage = 0;
  int reallocated_sectors = 0;
  int pending_sectors = 0;
  int uncorrectable_errors = 0;
  int crc_errors = 0;
  int wear_leveling_count = 0;
  int ssd_life_left = 0;
  int media_wearout = 0;
};

}  // namespace Vantorix::Database
