/*
 * Builds the disk list by layering sources onto fresh records, so the order of the steps decides
 * which source wins. Enumerate takes the lock, creates a record per block device from its volume
 * and identity, adds I/O rates and type defaults, sorts, then applies the sensor program's values
 * and finally SMART data. Two things outlive a call: the counter baselines, keyed by kernel name,
 * and the SMART cache, keyed by device_id. The private methods touch that state without locking
 * and must run only under Enumerate's lock. GetStorageInfoFromMonitor keeps a single enumerator so
 * that both carry over between calls.
 */
#include "Core/hardware-monitoring/storage_devices.h"

#include <algorithm>
#include <set>
#include <system_error>

#include "Core/hardware-monitoring/disk_rates.h"
#include "Core/hardware-monitoring/drive_names.h"
#include "Core/hardware-monitoring/hardware_monitor_impl.h"
#include "Core/shared-utils/config_manager.h"
#include "Core/shared-utils/elapsed.h"
#include "Core/shared-utils/logger.h"
#include "Core/shared-utils/program_data.h"
#include "Platform/ascii_text.h"
#include "Platform/block_devices.h"
#include "Platform/mounted_volumes.h"
#include "Platform/paths.h"

namespace vantorix::hardware {
namespace {

using platform::Contains;

namespace fs = std::filesystem;
using SteadyTime = Vantorix::Clock::SteadyTime;

double ClampTemperature(double value) { return std::clamp(value, -40.0, 130.0); }

std::string OrUnknown(const std::string& text) { return text.empty() ? std::string("Unknown") : text; }

// These figures follow from device_type alone and are not read from the disk, so device_type must
// be set before the call.
void ApplyDeviceTypeDefaults(DiskInfo& disk) {
  if (disk.device_type == "NVMe" || disk.device_type == "SSD") {
    disk.supports_trim = true;
    disk.write_cache_enabled = true;
    disk.command_queuing_enabled = true;
    disk.max_queue_depth = 32;
    disk.temperature_warning_threshold = 70;
    disk.temperature_critical_threshold = 80;
  } else {
    // External disks share this branch with hard disks, but get no command queuing and a queue
    // depth of 1 instead of 32.
    const bool hdd = disk.device_type == "HDD";
    disk.supports_trim = false;
    disk.write_cache_enabled = true;
    disk.command_queuing_enabled = hdd;
    disk.max_queue_depth = hdd ? 32 : 1;
    disk.temperature_warning_threshold = 50;
    disk.temperature_critical_threshold = 60;
  }
}

bool DefaultSmartctlEnabled() { return Vantorix::ConfigManager::GetInstance().GetConfig()->ENABLE_SMARTCTL; }

}  // namespace

StorageEnumerator::StorageEnumerator() : StorageEnumerator(Options{}) {}

StorageEnumerator::StorageEnumerator(Options options) : options_(std::move(options)) {
  // Every empty option is filled in here, because later code uses the clock and calls both
  // functions without checking; calling an empty std::function throws.
  if (options_.clock == nullptr) options_.clock = &Vantorix::SystemClock();
  if (!options_.make_smart_reader) options_.make_smart_reader = [] { return std::make_unique<DiskSmartReader>(); };
  if (!options_.smartctl_enabled) options_.smartctl_enabled = DefaultSmartctlEnabled;
}

void StorageEnumerator::PrepareOnce() {
  if (prepared_) return;
  // Set before the work, so the folder is scanned once per enumerator even if the removal achieves
  // nothing.
  prepared_ = true;
  RemoveLeftoverBenchFiles();
  // The kernel keeps disk counters always; nothing to switch on here.
}

bool StorageEnumerator::UpdateDiskPerformance(const std::string& disk_name, DiskInfo& disk) {
  disk.performance_calculating = false;
  const std::optional<std::vector<platform::DiskStat>> all = platform::ReadDiskStats();
  if (!all) return false;
  const auto reading =
      std::find_if(all->begin(), all->end(), [&](const platform::DiskStat& s) { return s.device == disk_name; });
  if (reading == all->end()) return false;
  const SteadyTime t = options_.clock->SteadyNow();
  // The first sight of a disk creates an entry with valid false. That call only stores the
  // counters, and rates can appear from the second call on.
  Baseline& baseline = baselines_[disk_name];
  if (baseline.valid) {
    const std::optional<DiskRates> rates =
        ComputeDiskRates(baseline.counters, *reading, Vantorix::WholeMilliseconds(t - baseline.time));
    if (rates) {
      disk.read_speed_mbps = rates->read_mbps;
      disk.write_speed_mbps = rates->write_mbps;
      // The casts cut off the fraction: 149.9 operations per second become 149.
      disk.read_iops = static_cast<std::uint32_t>(rates->read_iops);
      disk.write_iops = static_cast<std::uint32_t>(rates->write_iops);
      disk.queue_length = static_cast<std::uint32_t>(rates->queue_length);
      disk.active_time_percent = rates->active_time_percent;
      disk.read_latency_ms = rates->read_latency_ms;
      disk.write_latency_ms = rates->write_latency_ms;
      disk.average_response_time_ms = rates->average_response_time_ms;
    }
  }
  // The baseline moves forward even when no rates came out, so the next interval starts at this
  // reading. It must be replaced after ComputeDiskRates, which needs the old counters.
  baseline.counters = *reading;
  baseline.time = t;
  baseline.valid = true;
  return true;
}

void StorageEnumerator::ApplySmart(std::vector<DiskInfo>& disks, SteadyTime now) {
  try {
    if (!smart_reader_) smart_reader_ = options_.make_smart_reader();
    // The empty-cache test makes the first call query at once, whatever the clock's starting
    // value. A disk that turns up between two refreshes is not in the cache and shows no SMART
    // data until the next one.
    if (smart_reader_ && smart_reader_->smartctl_found &&
        (now - last_smart_refresh_ >= std::chrono::seconds(60) || smart_cache_.empty())) {
      // Clearing first drops disks that are gone or whose device_id changed because a volume was
      // mounted or unmounted.
      smart_cache_.clear();
      for (const DiskInfo& disk : disks) smart_cache_[disk.device_id] = smart_reader_->QueryDisk(disk.device_id);
      // Reached only after all disks were asked; an exception on the way leaves the old refresh
      // time in place.
      last_smart_refresh_ = now;
    }
  } catch (const std::exception& e) {
    VLOG_WARN(Vantorix::SENSORS, "[HardwareMonitor] SMART step of the storage list failed: {}", e.what());
    return;
  }
  for (DiskInfo& disk : disks) {
    const auto cached = smart_cache_.find(disk.device_id);
    // A reading with neither a model nor SMART support is skipped, because MergeSmartInfo copies
    // its counters unconditionally and would overwrite the sensor program's power-on hours with an
    // empty figure.
    if (cached != smart_cache_.end() && (!cached->second.model.empty() || cached->second.smart_available)) {
      MergeSmartInfo(disk, cached->second);
    }
  }
}

std::vector<DiskInfo> StorageEnumerator::Enumerate(const std::vector<LHMSensorData>* storage_sensors) {
  std::vector<DiskInfo> disks;
  try {
    std::lock_guard lock(mutex_);
    const SteadyTime now = options_.clock->SteadyNow();
    PrepareOnce();

    const std::vector<platform::MountedVolume> volumes = platform::ListMountedVolumes();
    std::vector<std::pair<std::string, DiskInfo>> named;  // kernel name, record
    for (const platform::BlockDevice& device : platform::ListBlockDevices()) {
      DiskInfo disk;
      disk.device_id = device.name;
      if (const platform::MountedVolume* volume = MainVolumeOfDisk(volumes, device.name)) {
        const std::optional<platform::VolumeCapacity> capacity = platform::QueryVolumeCapacity(volume->mount_point);
        if (!capacity) continue;  // a volume whose capacity cannot be read is left out
        disk.device_id = volume->mount_point;
        // Shifting by 30 bits gives whole GiB, rounded down: 500107862016 bytes become 465.
        disk.total_gb = static_cast<std::int32_t>(capacity->total_bytes >> 30);
        disk.free_gb = static_cast<std::int32_t>(capacity->free_bytes >> 30);
        disk.used_gb = disk.total_gb - disk.free_gb;
        // Worked out from the rounded figures: 465 in total and 100 free give 365 used, about 78.5
        // percent. A volume below 1 GiB has a total of 0 and reports 0 instead of dividing by
        // zero.
        disk.usage_percent =
            disk.total_gb < 1 ? 0 : static_cast<double>(disk.used_gb) / static_cast<double>(disk.total_gb) * 100.0;
      } else {
        // No mounted volume: the disk's size, and no free-space figure.
        disk.total_gb = static_cast<std::int32_t>(device.size_bytes >> 30);
      }
      disk.model = OrUnknown(device.model);
      disk.serial_number = OrUnknown(device.serial);
      disk.firmware_version = OrUnknown(device.firmware);
      disk.interface_type = OrUnknown(std::string(platform::StorageBusName(device.bus)));
      // The order of the tests matters: a USB disk counts as "External" only when it rotates,
      // while a USB disk without rotating media is an "SSD".
      if (device.bus == platform::StorageBus::kNvme) {
        disk.device_type = "NVMe";
      } else if (!device.rotational) {
        disk.device_type = "SSD";
      } else if (disk.interface_type == "USB") {
        disk.device_type = "External";
      } else {
        disk.device_type = "HDD";
      }
      // Takes the kernel name, not device_id, because the counters are listed by device. The
      // baseline therefore survives a mount or unmount.
      UpdateDiskPerformance(device.name, disk);
      ApplyDeviceTypeDefaults(disk);
      named.emplace_back(device.name, std::move(disk));
    }
    std::sort(named.begin(), named.end(),
              [](const auto& a, const auto& b) { return a.second.device_id < b.second.device_id; });
    // The result is filled only here. An exception before this point returns an empty list, and a
    // later one returns the disks with what was applied so far.
    for (auto& entry : named) disks.push_back(std::move(entry.second));

    if (storage_sensors != nullptr) {
      std::map<std::string, std::size_t> disk_of_hardware;
      for (const LHMSensorData& sensor : *storage_sensors) {
        // A sensor's hardware name belongs to the first disk, in list order, whose model text
        // occurs in it. The matches are collected first, and the second pass then applies the
        // values.
        for (std::size_t i = 0; i < disks.size(); ++i) {
          if (!disks[i].model.empty() && Contains(sensor.Hardware, disks[i].model.c_str())) {
            disk_of_hardware[sensor.Hardware] = i;
            break;
          }
        }
      }
      for (const LHMSensorData& sensor : *storage_sensors) {
        const auto found = disk_of_hardware.find(sensor.Hardware);
        if (found != disk_of_hardware.end()) ApplyLhmStorageSensor(disks[found->second], sensor);
      }
    }

    // Runs last so that SMART readings replace the sensor program's values, and after the sort
    // because the cache is looked up by the final device_id.
    if (options_.smartctl_enabled()) ApplySmart(disks, now);
  } catch (const std::exception& e) {
    VLOG_ERROR(Vantorix::SENSORS, "[HardwareMonitor] Storage enumeration failed: {}", e.what());
  }
  return disks;
}

void ApplyLhmStorageSensor(DiskInfo& disk, const LHMSensorData& sensor) {
  const double v = sensor.Value;
  const std::string& name = sensor.Name;
  if (sensor.Type == "Temperature") {
    disk.temperature_celsius = v;
    if (v > disk.max_temperature) disk.max_temperature = v;
    // A minimum of 0 means that none is recorded yet. With both limits at 0, readings of 40 and
    // then 35 leave a maximum of 40 and a minimum of 35.
    if (disk.min_temperature == 0 || disk.min_temperature > v) disk.min_temperature = v;
  } else if (sensor.Type == "Level") {
    if (Contains(name, "Available Spare")) {
      // The threshold sensor's name also contains "Available Spare", so it has to be told apart
      // inside this branch.
      if (Contains(name, "Threshold")) {
        disk.available_spare_threshold = v;
      } else {
        disk.available_spare_percent = v;
      }
    } else if (Contains(name, "Percentage Used")) {
      disk.percentage_used = v;
    }
  } else if (sensor.Type == "Data") {
    // Values outside the unsigned range are ignored rather than converted.
    const bool representable = v >= 0 && v < 1.8e19;
    if (Contains(name, "Data Read") && representable) {
      disk.data_units_read = static_cast<std::uint64_t>(v);
      // The product gets its own range check, since v can fit while v * 2^30 does not: 2e10 passes
      // the first test but gives about 2.1e19. A value of 1.5 stores 1 unit and 1610612736 bytes.
      if (v * 1073741824.0 < 1.8e19) disk.total_bytes_read = static_cast<std::uint64_t>(v * 1073741824.0);
    } else if (Contains(name, "Data Written") && representable) {
      disk.data_units_written = static_cast<std::uint64_t>(v);
      if (v * 1073741824.0 < 1.8e19) disk.total_bytes_written = static_cast<std::uint64_t>(v * 1073741824.0);
    }
  } else if (sensor.Type == "Load") {
    if (Contains(name, "Activity")) disk.active_time_percent = v;
  } else if (sensor.Type == "TimeSpan") {
    // The limit is 2^32, because converting a larger double to a 32-bit integer is undefined. NaN
    // fails both comparisons and is ignored as well.
    if (Contains(name, "Power") && v >= 0 && v < 4294967296.0) disk.power_on_hours = static_cast<std::uint32_t>(v);
  }
}

void MergeSmartInfo(DiskInfo& disk, const SmartInfo& info) {
  // Texts, the rotation rate and the attribute list replace the disk's own only when the reading
  // has them, so a sparse answer does not erase what the block device reported.
  if (!info.model.empty()) disk.model = info.model;
  if (!info.serial_number.empty()) disk.serial_number = info.serial_number;
  if (!info.firmware_version.empty()) disk.firmware_version = info.firmware_version;
  if (!info.form_factor.empty()) disk.form_factor = info.form_factor;
  if (info.rotation_rate > 0) disk.rotation_rate_rpm = info.rotation_rate;
  if (!info.attributes.empty()) disk.smart_attributes = info.attributes;

  // Unlike the texts above, these counters are copied even when they are 0.
  disk.power_on_hours = info.power_on_hours;
  disk.power_cycles = info.power_cycles;
  disk.reallocated_sectors = info.reallocated_sectors;
  disk.pending_sectors = info.pending_sectors;
  disk.media_errors = info.media_errors;
  disk.unsafe_shutdowns = info.unsafe_shutdowns;

  // Zero stands for no reading, so an earlier temperature from the sensor program then stays.
  if (info.temperature > 0) {
    disk.temperature_celsius = ClampTemperature(info.temperature);
    if (info.min_temperature > 0) disk.min_temperature = ClampTemperature(info.min_temperature);
    if (info.max_temperature > 0) disk.max_temperature = ClampTemperature(info.max_temperature);
  }

  // Judged on the disk's final temperature, whichever source supplied it, and from the highest
  // limit down: 72 is "Throttled", 65 is "Warning" without the throttling flag.
  if (disk.temperature_celsius >= 80) {
    disk.thermal_state = "Critical";
    disk.thermal_throttling_active = true;
  } else if (disk.temperature_celsius >= 70) {
    disk.thermal_state = "Throttled";
    disk.thermal_throttling_active = true;
  } else if (disk.temperature_celsius >= 60) {
    disk.thermal_state = "Warning";
  } else {
    disk.thermal_state = "Normal";
  }

  // For other disks the spare, wear and data figures stay as the sensor program left them.
  if (info.is_nvme) {
    disk.available_spare_percent = info.available_spare;
    disk.available_spare_threshold = info.available_spare_threshold;
    disk.percentage_used = info.percentage_used;
    disk.data_units_read = info.data_units_read;
    disk.data_units_written = info.data_units_written;
    disk.critical_warning = info.critical_warning;
  }

  if (info.smart_available) {
    // A reading without a verdict says nothing about health: the status stays
    // as it was rather than reporting an unknown disk as failing.
    if (info.verdict_known) disk.smart_status = info.smart_passed ? "Good" : "Critical";
    // Runs after the verdict so that it can override it: a non-zero critical_warning makes a
    // passed disk "Critical". Wear counts from 91 percent, as 90 is not yet above the limit.
    if (info.is_nvme) {
      if (info.critical_warning != 0) {
        disk.smart_status = "Critical";
      } else if (info.percentage_used > 90) {
        disk.smart_status = "Warning";
      }
    }
  }
}

void RemoveLeftoverBenchFiles() {
  try {
    const fs::path folder = Vantorix::DataFolder();
    std::error_code error;
    // symlink_status does not follow links, so a data folder that is itself a link is left alone,
    // as is a missing one.
    if (!fs::is_directory(fs::symlink_status(folder, error))) return;
    // Stepping with an error code ends the loop when the folder cannot be read further, where a
    // range-based loop would throw. Failures on a single file go to status_error and do not stop
    // the scan.
    for (fs::directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
      const std::string name = it->path().filename().string();
      // The prefix has 15 characters and ".tmp" has 4, so 19 is the shortest name that can hold
      // both.
      if (name.rfind("Vantorix_bench_", 0) != 0 || name.size() < 19 || name.substr(name.size() - 4) != ".tmp") continue;
      std::error_code status_error;
      if (!fs::is_regular_file(fs::symlink_status(it->path(), status_error))) continue;
      fs::remove(it->path(), status_error);
    }
  } catch (const std::exception&) {
    // Leftovers stay for the next start.
  }
}

std::vector<DiskInfo> GetStorageInfoFromMonitor(HardwareMonitor::Impl* impl) {
  if (impl == nullptr) return {};
  // Created on the first call and kept for the life of the process; a new enumerator for each call
  // would have no baseline and so never produce rates.
  static StorageEnumerator enumerator;
  // Holds the sensor snapshot for the whole enumeration, since Enumerate receives only a plain
  // pointer into it.
  std::shared_ptr<const AllSensorData> sensors;
  if (impl->HasSensorClient()) sensors = impl->GetCachedSensors();
  return enumerator.Enumerate(sensors ? &sensors->storage_sensors : nullptr);
}

void ResetDiskCaches() {}

}  // namespace vantorix::hardware
