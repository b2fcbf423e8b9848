/*
 * Turns SMART readings into database records, one per disk. When the libcdi reader is usable it
 * supplies all the records, and smartctl, if enabled, only replaces their index names with drive
 * names. Otherwise smartctl supplies the records itself, or the list stays empty when it is
 * disabled or not found. Both paths share the rules for health, temperature and attributes, but
 * take the sector and error counts from different places.
 */
#include "Core/hardware-monitoring/smart_collection.h"

#include <algorithm>
#include <limits>

#include "Core/hardware-monitoring/drive_names.h"
#include "Core/shared-utils/config_manager.h"
#include "Core/shared-utils/logger.h"

namespace vantorix::hardware {
namespace {

using Vantorix::Database::DiskSmartData;

// The record's columns are signed 32-bit: larger counts are kept at the maximum.
int ToInt(std::uint64_t value) {
  // The comparison is made in 64 bits before the cast, so 3000000000 becomes 2147483647 instead of
  // a negative number.
  return static_cast<int>(std::min<std::uint64_t>(value, std::numeric_limits<int>::max()));
}

void ApplyCommonRule(DiskSmartData& record, const SmartInfo& r) {
  record.device_model = r.model;
  record.serial_number = r.serial_number;
  // Clamped before the cast because converting a double outside int's range is undefined
  // behaviour; 36.9 is stored as 36.
  record.temperature_celsius = static_cast<int>(std::clamp(r.temperature, -1e6, 1e6));  // toward zero
  record.power_on_hours = ToInt(r.power_on_hours);
  record.power_cycles = ToInt(r.power_cycles);
  if (!r.verdict_known) {
    record.health_status = "Unknown";
    record.health_percentage = -1;
  } else {
    record.health_status = r.smart_passed ? "Good" : "Bad";
    record.health_percentage = r.smart_passed ? 100 : 0;
  }
}

// The initial values are what gets stored when a disk lacks the attribute: full life left, and
// zero for the rest.
struct AttributeFigures {
  int reallocated_sectors = 0, pending_sectors = 0, uncorrectable_errors = 0, crc_errors = 0;
  int wear_leveling_count = 0, ssd_life_left = 100, media_wearout = 0;
};

// Picks figures out of the attribute table by id. If an id occurs twice, the later entry wins.
AttributeFigures ApplyAttributeRule(const SmartInfo& r) {
  AttributeFigures f;
  for (const SmartAttributeInfo& a : r.attributes) {
    // Only the low 32 bits of the raw value are kept, then capped: 0x100000005 counts as 5, and
    // 0xFFFFFFFF as 2147483647.
    const int raw = ToInt(static_cast<std::uint32_t>(a.raw_value));
    switch (a.id) {
      case 5:
        f.reallocated_sectors = raw;
        break;
      case 197:
        f.pending_sectors = raw;
        break;
      case 198:
        f.uncorrectable_errors = raw;
        break;
      case 199:
        f.crc_errors = raw;
        break;
      case 173:
        f.wear_leveling_count = raw;
        break;
      case 231:
        // This figure comes from the attribute's current value, not its raw value as the others
        // do.
        f.ssd_life_left = ToInt(a.current_value);
        break;
      case 233:
        f.media_wearout = raw;
        break;
      default:
        break;
    }
  }
  return f;
}

bool IsDriveName(const std::string& name) {
  // A drive name, as opposed to a library index name ("Disk0").
  return !name.empty() && (name.front() == '/' || name.rfind("Disk", 0) != 0);
}

bool SmartctlEnabled(const SmartCollectionOptions& options) {
  if (options.smartctl_enabled) return options.smartctl_enabled();
  return Vantorix::ConfigManager::GetInstance().GetConfig()->ENABLE_SMARTCTL;
}

std::vector<std::string> DriveNames(const SmartCollectionOptions& options) {
  return options.drive_names ? options.drive_names() : ListDriveNames();
}

// Queries each drive through smartctl first, then matches the results to the library's records. A
// record that matches nothing keeps its "Disk0" style name.
void RelabelFromSmartctl(const SmartCollectionOptions& options, std::vector<DiskSmartData>& records) {
  struct Seen {
    std::string drive, serial, model;
  };
  std::vector<Seen> seen;
  try {
    DiskSmartReader reader(options.reader);
    if (!reader.LocateSmartctl() || !reader.smartctl_found) return;
    for (const std::string& drive : DriveNames(options)) {
      try {
        const SmartInfo r = reader.QueryDisk(drive);
        // A drive with neither serial number nor model could never match a record, so it is not
        // kept.
        if (r.smart_available && (!r.serial_number.empty() || !r.model.empty())) {
          seen.push_back({drive, r.serial_number, r.model});
        }
      } catch (const std::exception&) {
        // The next drive is taken.
      }
    }
  } catch (const std::exception& e) {
    VLOG_WARN(Vantorix::SENSORS, "[SMART] smartctl relabelling skipped: {}", e.what());
    // Leaves before any renaming, so the records stay as the library gave them. A failure in a
    // single drive's query is caught further in and does not end up here.
    return;
  }
  for (DiskSmartData& record : records) {
    if (IsDriveName(record.drive_letter)) continue;
    const auto by_serial = std::find_if(seen.begin(), seen.end(), [&](const Seen& s) {
      // Both serials must be non-empty; otherwise a record without one would match the first drive
      // that also lacks one.
      return !record.serial_number.empty() && !s.serial.empty() && s.serial == record.serial_number;
    });
    if (by_serial != seen.end()) {
      record.drive_letter = by_serial->drive;
      continue;
    }
    // The model is compared only after the serial number found nothing, as it is the weaker
    // evidence: several disks can share a model.
    const auto by_model = std::find_if(seen.begin(), seen.end(), [&](const Seen& s) {
      return !record.device_model.empty() && !s.model.empty() && s.model == record.device_model;
    });
    if (by_model != seen.end()) record.drive_letter = by_model->drive;
  }
}

}  // namespace

// Sector and uncorrectable counts come from the reading's own fields, so they do not depend on an
// attribute table being present. The libcdi path takes the same three from the table.
DiskSmartData BuildSmartctlRecord(const std::string& drive, const SmartInfo& reading) {
  DiskSmartData record;
  record.drive_letter = drive;
  ApplyCommonRule(record, reading);
  record.reallocated_sectors = ToInt(reading.reallocated_sectors);
  record.pending_sectors = ToInt(reading.pending_sectors);
  record.uncorrectable_errors = ToInt(reading.uncorrectable_errors);
  const AttributeFigures f = ApplyAttributeRule(reading);
  record.crc_errors = f.crc_errors;
  record.wear_leveling_count = f.wear_leveling_count;
  record.ssd_life_left = f.ssd_life_left;
  record.media_wearout = f.media_wearout;
  return record;
}

std::vector<DiskSmartData> CollectDiskSmartData() { return CollectDiskSmartData(SmartCollectionOptions{}); }

std::vector<DiskSmartData> CollectDiskSmartData(const SmartCollectionOptions& options) {
  std::vector<DiskSmartData> records;
  std::unique_ptr<CdiSmartReader> cdi =
      options.make_cdi_reader ? options.make_cdi_reader() : std::make_unique<CdiSmartReader>();
  const bool smartctl_enabled = SmartctlEnabled(options);

  // Usability alone chooses the path: a usable library that reports no disks gives an empty list,
  // and smartctl is not asked for records. A factory that returns null leads to the smartctl
  // branch.
  if (cdi && cdi->IsUsable()) {
    const int count = cdi->GetDiskCount();
    for (int i = 0; i < count; ++i) {
      const SmartInfo r = cdi->ReadDisk(i);
      DiskSmartData record;
      record.drive_letter = "Disk" + std::to_string(i);
      ApplyCommonRule(record, r);
      const AttributeFigures f = ApplyAttributeRule(r);
      record.reallocated_sectors = f.reallocated_sectors;
      record.pending_sectors = f.pending_sectors;
      record.uncorrectable_errors = f.uncorrectable_errors;
      record.crc_errors = f.crc_errors;
      record.wear_leveling_count = f.wear_leveling_count;
      record.ssd_life_left = f.ssd_life_left;
      record.media_wearout = f.media_wearout;
      records.push_back(std::move(record));
    }
    if (smartctl_enabled) RelabelFromSmartctl(options, records);
  } else if (smartctl_enabled) {
    try {
      DiskSmartReader reader(options.reader);
      if (reader.LocateSmartctl() && reader.smartctl_found) {
        for (const std::string& drive : DriveNames(options)) {
          const SmartInfo r = reader.QueryDisk(drive);
          if (r.smart_available) records.push_back(BuildSmartctlRecord(drive, r));
        }
      }
    } catch (const std::exception& e) {
      // Records added before the exception are still returned.
      VLOG_WARN(Vantorix::SENSORS, "[SMART] smartctl pass ended early: {}", e.what());
    }
  }
  return records;
}

}  // namespace vantorix::hardware
