// The populate operations: each fills one part of a TelemetrySnapshot from
// one record of the hardware monitor, plus that part's data-source entry.

#include <chrono>
#include <unordered_set>

#include <fmt/format.h>

#include "Bridge/browser/grpc-server/grpc_server.h"
#include "Bridge/browser/grpc-server/stream_monitor.h"
#include "Core/shared-utils/elapsed.h"
#include "Core/shared-utils/logger.h"
#include "proto/telemetry.pb.h"

namespace vantorix::service {
namespace {

using hardware::DataSourceName;
using Vantorix::GRPC_SERVER;
using Vantorix::MillisecondsSince;

// Turns the data source enum into an owned string. Both the per-part entries written by SetSource
// and the labels on individual motherboard sensors come through here, so a source reads the same
// in either place.
std::string SourceText(hardware::DataSource source) { return std::string(DataSourceName(source)); }

// Records where one part's readings came from in the snapshot's data_sources map. Indexing with
// operator[] inserts the key or overwrites it, so a second call with the same key keeps only the
// later source. The storage summary and the network part write to this same map, so a new key must
// not clash with theirs.
void SetSource(TelemetrySnapshot* snapshot, const char* key, hardware::DataSource source) {
  (*snapshot->mutable_data_sources())[key] = SourceText(source);
}

// Copies a fan curve by appending its points, so the target must start empty or old and new points
// would mix. Temperatures and speeds go into two separate lists in source order, which keeps point
// i of one list matched with point i of the other. Callers skip curves without temperature points.
void FillCurve(const hardware::FanCurveInfo& from, FanCurve* to) {
  for (double t : from.temperature_points) to->add_temperature_points(t);
  for (double s : from.speed_points) to->add_speed_points(s);
  to->set_curve_type(from.curve_type);
  to->set_is_custom(from.is_custom);
}

// Copies one disk record into a storage message that the caller has just added. List fields are
// appended, not replaced, so passing an already filled message would double its sensors, SMART
// attributes and history.
void FillStorage(const hardware::DiskInfo& d, StorageTelemetry* s) {
// COPY works only where the record field and the message field share a name: COPY(model) becomes
// s->set_model(d.model). Fields that need a cast, a sum or a different target name are written out
// by hand. The macro is undefined after its last use because FillNetwork defines its own version
// with other variables.
#define COPY(field) s->set_##field(d.field)
  COPY(device_id);
  COPY(device_type);
  // The combined figure is derived here rather than read from the record: 120 read plus 30 write
  // gives 150. The two parts are still sent separately below.
  s->set_io_throughput_mbps(d.read_speed_mbps + d.write_speed_mbps);
  COPY(read_speed_mbps);
  COPY(write_speed_mbps);
  COPY(smart_status);
  // This field and usage_percent further down carry the same number, the record's usage_percent.
  // How busy the disk is travels separately in active_time_percent.
  s->set_utilization_percent(d.usage_percent);
  // The message holds whole gigabytes, so the cast would drop any fraction. The storage summary is
  // built from the records themselves and is not affected by this conversion.
  s->set_total_gb(static_cast<std::uint64_t>(d.total_gb));
  s->set_used_gb(static_cast<std::uint64_t>(d.used_gb));
  s->set_free_gb(static_cast<std::uint64_t>(d.free_gb));
  COPY(usage_percent);
  COPY(temperature_celsius);
  COPY(model_family);
  COPY(model);
  COPY(serial_number);
  COPY(firmware_version);
  COPY(interface_type);
  COPY(interface_speed);
  COPY(form_factor);
  s->set_rotation_rate_rpm(static_cast<std::uint32_t>(d.rotation_rate_rpm));
  // Readings and their names are two parallel lists. Both keep the source order, so a reading is
  // matched to its name by index; filtering one list without the other would mislabel sensors.
  for (double t : d.temperature_sensors) s->add_temperature_sensors(t);
  for (const auto& n : d.temperature_sensor_names) s->add_temperature_sensor_names(n);
  COPY(available_spare_percent);
  COPY(available_spare_threshold);
  COPY(percentage_used);
  COPY(data_units_read);
  COPY(data_units_written);
  COPY(host_read_commands);
  COPY(host_write_commands);
  COPY(controller_busy_time_minutes);
  COPY(critical_warning);
  COPY(power_cycles);
  COPY(power_on_hours);
  COPY(unsafe_shutdowns);
  COPY(media_errors);
  COPY(reallocated_sectors);
  COPY(pending_sectors);
  COPY(min_temperature);
  COPY(max_temperature);
  COPY(time_above_60c_minutes);
  COPY(time_above_70c_minutes);
  COPY(time_above_80c_minutes);
  COPY(active_time_percent);
  COPY(average_response_time_ms);
  COPY(queue_length);
  COPY(read_iops);
  COPY(write_iops);
  COPY(read_latency_ms);
  COPY(write_latency_ms);
  COPY(thermal_throttling_active);
  for (const auto& a : d.smart_attributes) {
    SmartAttribute* out = s->add_smart_attributes();
    out->set_id(a.id);
    out->set_name(a.name);
    out->set_current_value(a.current_value);
    out->set_worst_value(a.worst_value);
    out->set_threshold(a.threshold);
    out->set_raw_value(a.raw_value);
    out->set_status(a.status);
    out->set_description(a.description);
  }
  COPY(total_bytes_written);
  COPY(total_bytes_read);
  COPY(estimated_remaining_life_days);
  COPY(wear_leveling_count);
  COPY(thermal_state);
  COPY(performance_calculating);
  COPY(bytes_per_sector);
  COPY(physical_bytes_per_sector);
  COPY(is_removable);
  COPY(supports_trim);
  COPY(write_cache_enabled);
  COPY(command_queuing_enabled);
  COPY(max_queue_depth);
  COPY(predictive_failure);
  COPY(bad_sector_count);
  COPY(pending_sector_count);
  COPY(uncorrectable_sector_count);
  COPY(temperature_warning_threshold);
  COPY(temperature_critical_threshold);
  COPY(power_consumption_watts);
  COPY(supports_power_management);
  COPY(current_power_state);
  COPY(supports_encryption);
  COPY(encryption_enabled);
  COPY(supports_secure_erase);
  COPY(wear_leveling_indicator);
  COPY(program_erase_cycles);
  COPY(reserve_block_count);
  COPY(controller_temperature_celsius);
  COPY(pcie_link_errors);
  COPY(seek_error_rate);
  COPY(command_timeouts);
  COPY(interface_errors);
  COPY(crc_errors);
  COPY(cache_hit_rate);
  COPY(write_amplification);
  COPY(queue_full_events);
  COPY(daily_timeouts);
  COPY(load_cycle_count);
  COPY(g_sense_error_rate);
  COPY(hardware_ecc_recovered);
  COPY(background_scan_status);
  COPY(background_scan_progress);
  COPY(background_scan_errors);
#undef COPY
  for (const auto& h : d.temperature_history) {
    TemperatureHistoryEntry* e = s->add_temperature_history();
    e->set_hours_ago(h.hours_ago);
    e->set_temperature_celsius(h.temperature_celsius);
    e->set_minutes_at_temperature(h.minutes_at_temperature);
  }
}

// Copies one adapter into a freshly added message, using the same name-matching macro technique as
// FillStorage. DNS servers are appended, so the target must be empty.
void FillNetwork(const hardware::NetworkInterfaceInfo& a, NetworkTelemetry* n) {
#define COPY(field) n->set_##field(a.field)
  COPY(adapter_id);
  // Total throughput is the sum of both directions, for example 80 down plus 20 up gives 100.
  n->set_throughput_mbps(a.download_mbps + a.upload_mbps);
  COPY(upload_mbps);
  COPY(download_mbps);
  COPY(latency_ms);
  COPY(adapter_name);
  COPY(ip_address);
  COPY(manufacturer);
  COPY(model);
  COPY(connection_type);
  COPY(is_wireless);
  COPY(latency_host);
  COPY(mac_address);
  COPY(subnet_mask);
  COPY(default_gateway);
  for (const auto& dns : a.dns_servers) n->add_dns_servers(dns);
  COPY(is_connected);
  COPY(link_speed_mbps);
  COPY(duplex_mode);
  COPY(description);
  COPY(bytes_sent);
  COPY(bytes_received);
  COPY(packets_sent);
  COPY(packets_received);
  COPY(errors_sent);
  COPY(errors_received);
  COPY(physical_medium);
  COPY(connection_state);
  COPY(driver_version);
  COPY(driver_date);
  COPY(mtu_size);
  COPY(packets_discarded_in);
  COPY(packets_discarded_out);
  COPY(multicast_packets_in);
  COPY(multicast_packets_out);
  COPY(broadcast_packets_in);
  COPY(broadcast_packets_out);
  COPY(network_utilization_percent);
  COPY(dhcp_enabled);
#undef COPY
}

}  // namespace

// ---- processor, graphics, memory

void HardwareMonitorServiceImpl::PopulateCpuTelemetry(TelemetrySnapshot* snapshot) {
  // Takes one copy of the CPU record and derives everything from it, so total load, per-core
  // values and clock speed all describe the same reading. The per-core lists are appended, so this
  // must run once per snapshot.
  const hardware::CpuInfo info = hardware_monitor_->GetCpuInfo();
  CpuTelemetry* cpu = snapshot->mutable_cpu();
  SetSource(snapshot, "CPU", info.data_source);
  for (double v : info.core_usages) cpu->add_core_usages(v);
  for (double v : info.core_frequencies) cpu->add_core_frequencies(v);
  for (double v : info.core_temperatures) cpu->add_core_temperatures(v);
  double utilization = 0;
  // A positive total from the monitor wins and is capped at 100, so 104.2 becomes 100. A total of
  // zero or less counts as no reading and falls back to the mean of the cores: 10, 20, 30 and 40
  // give 25. The emptiness check prevents a division by zero, and with neither source the result
  // stays 0.
  if (info.usage_percent > 0) {
    utilization = std::min(info.usage_percent, 100.0);
  } else if (!info.core_usages.empty()) {
    double sum = 0;
    for (double v : info.core_usages) sum += v;
    utilization = std::clamp(sum / static_cast<double>(info.core_usages.size()), 0.0, 100.0);
  }
  cpu->set_utilization_percent(utilization);
  cpu->set_temperature_celsius(info.temperature_celsius);
  // The reported clock is that of the fastest core, converted from MHz to GHz: cores at 3600 and
  // 4200 give 4.2. If there are no core clocks, or none is above zero, the base frequency is used
  // instead, so 3500 gives 3.5.
  double highest = 0;
  for (double v : info.core_frequencies) highest = std::max(highest, v);
  const double mhz = (info.core_frequencies.empty() || highest <= 0) ? info.base_frequency_mhz : highest;
  cpu->set_frequency_ghz(mhz / 1000.0);
  cpu->set_voltage_volts(info.voltage_volts);
  cpu->set_power_watts(info.power_watts);
  cpu->set_fan_rpm(static_cast<std::uint32_t>(info.fan_rpm));
  cpu->set_c_states(info.c_states);
  cpu->set_p_states(info.p_states);
  cpu->set_turbo_boost_enabled(info.turbo_boost_enabled);
  cpu->set_turbo_boost_status(info.turbo_boost_status);
}

// Fills the memory part from a single record, so the totals, usage and module list belong to the
// same reading. Modules are appended in source order.
void HardwareMonitorServiceImpl::PopulateMemoryTelemetry(TelemetrySnapshot* snapshot) {
  const hardware::MemoryInfo info = hardware_monitor_->GetMemoryInfo();
  RamTelemetry* ram = snapshot->mutable_ram();
  SetSource(snapshot, "Memory", info.data_source);
  // Sizes arrive as signed 32-bit values but the message fields are unsigned 64-bit. Clamping has
  // to come before the cast: -1 becomes 0 here, whereas casting it directly would give
  // 18446744073709551615.
  auto widen = [](std::int32_t v) { return static_cast<std::uint64_t>(std::max(v, 0)); };
  ram->set_utilization_percent(info.utilization_percent);
  ram->set_total_mb(widen(info.total_mb));
  ram->set_used_mb(widen(info.used_mb));
  ram->set_available_mb(widen(info.available_mb));
  ram->set_page_file_total_mb(widen(info.virtual_total_mb));
  ram->set_virtual_total_mb(widen(info.virtual_total_mb));
  ram->set_page_file_usage_mb(widen(info.virtual_used_mb));
  ram->set_virtual_used_mb(widen(info.virtual_used_mb));
  ram->set_virtual_available_mb(widen(info.virtual_available_mb));
  ram->set_paged_pool_mb(info.paged_pool_mb);
  ram->set_nonpaged_pool_mb(info.nonpaged_pool_mb);
  ram->set_committed_mb(info.committed_mb);
  ram->set_cached_mb(info.cached_mb);
  // Memory errors and voltage at this level are constants, not measurements, so a zero in them
  // says nothing about the hardware. Voltages for individual modules are taken from the record in
  // the loop below.
  ram->set_memory_errors(0);
  ram->set_voltage_volts(0);
  for (const auto& m : info.modules) {
    MemoryModuleInfo* out = ram->add_modules();
    out->set_module_number(m.module_number);
    out->set_manufacturer(m.manufacturer);
    out->set_part_number(m.part_number);
    out->set_memory_type(m.memory_type);
    out->set_rated_speed(m.rated_speed);
    out->set_configured_speed(m.configured_speed);
    out->set_capacity(m.capacity);
    out->set_serial_number(m.serial_number);
    out->set_form_factor(m.form_factor);
    out->set_bank_label(m.bank_label);
    out->set_voltage(m.voltage);
    out->set_capacity_bytes(m.capacity_bytes);
    out->set_speed_mhz(m.speed_mhz);
    out->set_configured_speed_mhz(m.configured_speed_mhz);
    out->set_voltage_volts(m.voltage_volts);
  }
  ram->set_memory_type(info.memory_type);
  ram->set_memory_speed(info.memory_speed);
  ram->set_memory_manufacturer(info.memory_manufacturer);
  ram->set_memory_form_factor(info.memory_form_factor);
  ram->set_module_count(info.module_count);
  ram->set_bank_count(info.bank_count);
}

// Adds exactly one GPU entry per call, even when the record holds little data. Because add_gpus
// appends, a second call on the same snapshot would list the GPU twice.
void HardwareMonitorServiceImpl::PopulateGpuTelemetry(TelemetrySnapshot* snapshot) {
  const hardware::GpuInfo info = hardware_monitor_->GetGpuInfo();
  SetSource(snapshot, "GPU", info.data_source);
  GpuTelemetry* gpu = snapshot->add_gpus();
  // The device id is the GPU's name, with a fixed fallback so that the id is not empty when no
  // name was read.
  gpu->set_device_id(info.name.empty() ? "GPU0" : info.name);
  gpu->set_utilization_percent(info.utilization_percent);
  gpu->set_temperature_celsius(info.temperature_celsius);
  gpu->set_core_clock_mhz(info.core_clock_mhz);
  gpu->set_memory_clock_mhz(info.memory_clock_mhz);
  gpu->set_shader_clock_mhz(info.shader_clock_mhz);
  gpu->set_vram_usage_mb(static_cast<std::uint64_t>(std::max(info.vram_used_mb, 0)));
  gpu->set_vram_total_mb(static_cast<std::uint64_t>(std::max(info.vram_total_mb, 0)));
  gpu->set_hot_spot_temperature_celsius(info.hot_spot_temperature_celsius);
  gpu->set_memory_controller_load_percent(info.memory_controller_load_percent);
  gpu->set_bus_interface_load_percent(info.bus_interface_load_percent);
  gpu->set_video_engine_load_percent(info.video_engine_load_percent);
  gpu->set_bus_interface_load_max_percent(info.bus_interface_load_max_percent);
  gpu->set_video_engine_load_max_percent(info.video_engine_load_max_percent);
  gpu->set_power_watts(info.power_watts);
  gpu->set_voltage_volts(info.voltage_volts);
  gpu->set_driver_installed(info.driver_installed);
  gpu->set_driver_status_message(info.driver_status_message);
  // The detailed fan list takes priority and each fan gets an indexed id, GPU_FAN_0, GPU_FAN_1 and
  // so on. A stopped fan stays in that list with 0 rpm, and negative speeds are clamped to 0
  // before the unsigned cast. Only without a list is the single fan_rpm value used, and then only
  // when above zero, so no fan entry is added for a reading of 0.
  if (!info.fans.empty()) {
    for (std::size_t i = 0; i < info.fans.size(); ++i) {
      FanSpeed* fan = gpu->add_fan_speeds();
      fan->set_fan_id(fmt::format("GPU_FAN_{}", i));
      fan->set_rpm(static_cast<std::uint32_t>(std::max(info.fans[i].rpm, 0)));
      fan->set_duty_cycle_percent(info.fans[i].percent);
    }
  } else if (info.fan_rpm > 0) {
    FanSpeed* fan = gpu->add_fan_speeds();
    fan->set_fan_id("GPU_FAN");
    fan->set_rpm(static_cast<std::uint32_t>(info.fan_rpm));
    fan->set_duty_cycle_percent(info.fan_percent);
  }
}

// ---- storage, motherboard, network, processes

StorageTotals ComputeStorageTotals(const std::vector<hardware::DiskInfo>& disks) {
  // Adds up capacity over all disks and derives the averages. An empty list gives zeros because
  // both divisions below are guarded.
  StorageTotals totals;
  double temperature_sum = 0;
  int temperature_count = 0;
  for (const auto& d : disks) {
    totals.total_gb += d.total_gb;
    totals.used_gb += d.used_gb;
    totals.free_gb += d.free_gb;
    // A temperature of zero or less is treated as no reading and left out of both the sum and the
    // count, so it can't pull the average down. Disks at 40, 0 and 50 average 45, not 30.
    if (d.temperature_celsius > 0) {
      temperature_sum += d.temperature_celsius;
      ++temperature_count;
    }
  }
  totals.average_temperature = temperature_count > 0 ? temperature_sum / temperature_count : 0;
  // Usage is weighted by size because it divides the summed values. Disks of 1000 and 500 GB with
  // 400 and 200 GB used give 600 / 1500, which is 40 percent.
  totals.usage_percent = totals.total_gb > 0 ? totals.used_gb / totals.total_gb * 100.0 : 0;
  return totals;
}

// Builds the storage part of the data_sources map as text. The totals become fixed six-decimal
// numbers, and the average temperature is cut to a whole degree, so 45.7 becomes "45". The
// per-disk values are joined into one string per measure.
std::map<std::string, std::string> BuildStorageSummary(const std::vector<hardware::DiskInfo>& disks,
                                                       const StorageTotals& totals) {
  std::map<std::string, std::string> summary;
  summary["storage_total_gb"] = fmt::format("{:.6f}", totals.total_gb);
  summary["storage_used_gb"] = fmt::format("{:.6f}", totals.used_gb);
  summary["storage_free_gb"] = fmt::format("{:.6f}", totals.free_gb);
  summary["storage_avg_temp"] = std::to_string(static_cast<int>(totals.average_temperature));
  summary["storage_disk_count"] = std::to_string(disks.size());
  summary["storage_usage_percent"] = fmt::format("{:.6f}", totals.usage_percent);
  std::string temperatures, used, free, capacity, percents;
  for (std::size_t i = 0; i < disks.size(); ++i) {
    const auto& d = disks[i];
    // The separator goes in front of every item but the first, so two disks read "40C / 50C"
    // without a trailing slash. All five strings grow in the same pass, which keeps position i in
    // each of them on the same disk.
    const char* sep = i == 0 ? "" : " / ";
    temperatures += fmt::format("{}{}C", sep, static_cast<int>(d.temperature_celsius));
    used += fmt::format("{}{} GB", sep, d.used_gb);
    free += fmt::format("{}{} GB", sep, d.free_gb);
    capacity += fmt::format("{}{} GB", sep, d.total_gb);
    // Disks smaller than 1 GB report 0, which also avoids dividing by zero. The result is
    // truncated, not rounded: 999 of 1000 GB gives 99.
    const int percent = d.total_gb < 1 ? 0 : static_cast<int>(static_cast<double>(d.used_gb) / d.total_gb * 100.0);
    percents += fmt::format("{}{}", sep, percent);
  }
  summary["storage_temperatures"] = temperatures;
  summary["storage_used_individual"] = used;
  summary["storage_free_individual"] = free;
  summary["storage_capacity_individual"] = capacity;
  summary["storage_usage_percents"] = percents;
  return summary;
}

// Reads the disks through GetCachedDiskInfo rather than asking the monitor directly, then writes
// the summary and one message per disk from that same list, so the two agree. With no disks it
// returns before writing anything, and the summary keys are then absent rather than zero.
void HardwareMonitorServiceImpl::PopulateStorageTelemetry(TelemetrySnapshot* snapshot) {
  const std::vector<hardware::DiskInfo> disks = GetCachedDiskInfo();
  if (disks.empty()) return;
  for (const auto& [key, value] : BuildStorageSummary(disks, ComputeStorageTotals(disks))) {
    (*snapshot->mutable_data_sources())[key] = value;
  }
  for (const auto& d : disks) FillStorage(d, snapshot->add_storage_devices());
}

// Times the hardware query on the steady clock, which system time changes can't disturb. Each
// duration is logged at debug level, and one above 500 ms is also logged as a warning.
void HardwareMonitorServiceImpl::PopulateMotherboardTelemetry(TelemetrySnapshot* snapshot) {
  const auto start = std::chrono::steady_clock::now();
  const hardware::MotherboardInfo info = hardware_monitor_->GetMotherboardInfo();
  const auto ms = MillisecondsSince(start);
  VLOG_DEBUG(GRPC_SERVER, "[MOTHERBOARD] GetMotherboardInfo took {}ms", ms);
  if (ms > 500) VLOG_WARN(GRPC_SERVER, "[WARNING] GetMotherboardInfo took {}ms", ms);

  MotherboardTelemetry* mb = snapshot->mutable_motherboard();
  for (const auto& v : info.voltage_sensors) {
    VoltageSensor* out = mb->add_voltage_sensors();
    out->set_name(v.name);
    out->set_rail(v.rail);
    out->set_voltage_volts(v.voltage_volts);
    out->set_min_voltage(v.min_voltage);
    out->set_max_voltage(v.max_voltage);
    out->set_nominal_voltage(v.nominal_voltage);
    out->set_is_valid(v.is_valid);
    out->set_data_source(SourceText(v.data_source));
  }
  for (const auto& f : info.fans) {
    MotherboardFanSensor* out = mb->add_enhanced_fans();
    out->set_name(f.name);
    out->set_location(f.location);
    out->set_rpm(static_cast<std::uint32_t>(std::max(f.rpm, 0)));
    out->set_duty_cycle_percent(f.duty_cycle_percent);
    out->set_max_rpm(static_cast<std::uint32_t>(std::max(f.max_rpm, 0)));
    out->set_is_controllable(f.is_controllable);
    out->set_is_valid(f.is_valid);
    out->set_pwm_percentage(f.pwm_percentage);
    out->set_target_temperature(f.target_temperature);
    out->set_fan_type(f.fan_type);
    out->set_control_mode(f.control_mode);
    // The mutable accessor creates the submessage as soon as it is called, so it is reached only
    // when the curve has temperature points. Otherwise current_curve stays unset and a reader can
    // tell "no curve" from an empty one.
    if (!f.current_curve.temperature_points.empty()) FillCurve(f.current_curve, out->mutable_current_curve());
  }
  for (const auto& c : info.fan_capabilities) {
    FanControlCapabilities* out = mb->add_fan_capabilities();
    out->set_fan_id(c.fan_id);
    out->set_is_controllable(c.is_controllable);
    out->set_control_mode(c.control_mode);
    out->set_target_temperature(c.target_temperature);
    out->set_min_rpm(c.min_rpm);
    out->set_max_rpm(c.max_rpm);
    if (!c.fan_curve.temperature_points.empty()) FillCurve(c.fan_curve, out->mutable_fan_curve());
  }
  for (const auto& c : info.control_sensors) {
    ControlSensor* out = mb->add_control_sensors();
    out->set_name(c.name);
    out->set_control_type(c.control_type);
    out->set_percentage(c.percentage);
    out->set_target_value(c.target_value);
    out->set_is_controllable(c.is_controllable);
    out->set_is_valid(c.is_valid);
    out->set_data_source(SourceText(c.data_source));
  }
  for (const auto& c : info.clock_sensors) {
    ClockSensor* out = mb->add_clock_sensors();
    out->set_name(c.name);
    out->set_clock_type(c.clock_type);
    out->set_frequency_mhz(c.frequency_mhz);
    out->set_base_frequency_mhz(c.base_frequency_mhz);
    out->set_is_valid(c.is_valid);
    out->set_data_source(SourceText(c.data_source));
  }
  for (const auto& d : info.data_sensors) {
    DataSensor* out = mb->add_data_sensors();
    out->set_name(d.name);
    out->set_data_type(d.data_type);
    out->set_rate_mbps(d.rate_mbps);
    out->set_max_rate_mbps(d.max_rate_mbps);
    out->set_is_valid(d.is_valid);
    out->set_data_source(SourceText(d.data_source));
  }
  for (const auto& l : info.load_sensors) {
    LoadSensor* out = mb->add_load_sensors();
    out->set_name(l.name);
    out->set_load_type(l.load_type);
    out->set_load_percent(l.load_percent);
    out->set_max_load_percent(l.max_load_percent);
    out->set_is_valid(l.is_valid);
    out->set_data_source(SourceText(l.data_source));
  }
  // Each VRM reading is listed once; invalid readings stay out, as absent
  // batteries do.
  std::unordered_set<std::string> vrm_names;
  for (const auto& v : info.vrm_sensors) {
    // The order of these two tests matters. An invalid reading is rejected before its name is
    // inserted, so it can't block a later valid reading of the same name. Given A invalid, A valid
    // and A valid again, only the second is sent.
    if (!v.is_valid || !vrm_names.insert(v.name).second) continue;
    VRMSensor* out = mb->add_vrm_sensors();
    out->set_name(v.name);
    out->set_temperature_celsius(v.temperature_celsius);
    out->set_voltage_volts(v.voltage_volts);
    out->set_current_amperes(v.current_amperes);
    out->set_power_watts(v.power_watts);
    out->set_is_valid(v.is_valid);
  }
  mb->set_chipset_temperature_celsius(info.chipset_temperature_celsius);
  mb->set_pch_temperature_celsius(info.pch_temperature_celsius);
  mb->set_system_temperature_celsius(info.system_temperature_celsius);
  RGBStatus* rgb = mb->mutable_rgb_status();
  rgb->set_is_supported(info.rgb_supported);
  rgb->set_is_enabled(info.rgb_enabled);
  // Negative values are clamped to 0 first, since the unsigned cast would turn them into very
  // large percentages.
  rgb->set_brightness_percent(static_cast<std::uint32_t>(std::max(info.rgb_brightness_percent, 0)));
  rgb->set_speed_percent(static_cast<std::uint32_t>(std::max(info.rgb_speed_percent, 0)));
  for (const auto& m : info.rgb_available_modes) rgb->add_available_modes(m);
  rgb->set_mode(info.rgb_mode.empty() ? "Unknown" : info.rgb_mode);
  rgb->set_color(info.rgb_color.empty() ? "Unknown" : info.rgb_color);
  for (const auto& b : info.batteries) {
    // Absent batteries are dropped, so the is_present field set below is true for every battery
    // that is sent.
    if (!b.is_present) continue;
    BatteryInfo* out = mb->add_batteries();
    out->set_name(b.name);
    out->set_charge_percent(b.charge_percent);
    out->set_voltage(b.voltage);
    out->set_current(b.current);
    out->set_power_watts(b.power_watts);
    out->set_capacity_wh(b.capacity_wh);
    out->set_design_capacity_wh(b.design_capacity_wh);
    out->set_wear_level_percent(b.wear_level_percent);
    out->set_temperature(b.temperature);
    out->set_charge_cycles(b.charge_cycles);
    out->set_status(b.status);
    out->set_health(b.health);
    out->set_time_remaining_minutes(b.time_remaining_minutes);
    out->set_is_present(b.is_present);
  }
  // The source entry is written last, so if a step above throws, the snapshot may hold a partly
  // filled motherboard but gets no Motherboard source.
  SetSource(snapshot, "Motherboard", info.data_source);
}

void HardwareMonitorServiceImpl::PopulateNetworkTelemetry(TelemetrySnapshot* snapshot) {
  // A missing monitor leaves the snapshot unchanged: no adapters and no Network source.
  if (!hardware_monitor_) return;
  const auto adapters = hardware_monitor_->GetNetworkInterfaces();
  VLOG_DEBUG(GRPC_SERVER, "[PopulateNetworkTelemetry] Found {} network adapters", adapters.size());
  int added = 0;
  for (const auto& a : adapters) {
    // Adapters without a name are skipped and not counted. The Network source is therefore set
    // only when at least one adapter was really added, not merely when the monitor returned some.
    if (a.adapter_name.empty()) continue;
    FillNetwork(a, snapshot->add_network_adapters());
    ++added;
  }
  if (added > 0) {
    (*snapshot->mutable_data_sources())["Network"] = "Windows Network APIs";
  } else {
    VLOG_DEBUG(GRPC_SERVER, "[NETWORK] No network adapters found");
  }
}

// Converts one process record into a message supplied by the caller. Both process population
// methods use it, so a change of unit here affects every process list in this service.
void ToProcessMetrics(const hardware::ProcessInfo& p, ProcessMetrics* m) {
  constexpr double kMiB = 1048576.0;
  m->set_pid(p.pid);
  m->set_name(p.name);
  m->set_executable_path(p.executable_path);
  m->set_cpu_percent(p.cpu_percent);
  m->set_memory_mb(p.memory_mb * 1024);
  m->set_private_memory_mb(p.private_memory_mb * 1024);
  m->set_private_working_set_mb(p.private_working_set_mb * 1024);
  m->set_gpu_percent(p.gpu_percent);
  m->set_gpu_engine(p.gpu_engine);
  m->set_gpu_data_source(p.gpu_data_source);
  m->set_gpu_memory_mb(p.gpu_memory_mb * 1024);
  m->set_gpu_memory_committed(p.gpu_memory_committed_mb * 1024);
  // Byte rates are divided by 1048576, so these fields hold mebibytes per second, not megabits:
  // 5242880 bytes per second becomes 5. The total byte counters below are passed on unconverted.
  m->set_disk_io_mbps(p.disk_io_bytes_per_sec / kMiB);
  m->set_network_recv_mbps(p.network_recv_bytes_per_sec / kMiB);
  m->set_network_send_mbps(p.network_send_bytes_per_sec / kMiB);
  m->set_network_io_mbps(p.network_io_bytes_per_sec / kMiB);
  m->set_network_total_recv_bytes(p.network_total_recv_bytes);
  m->set_network_total_send_bytes(p.network_total_send_bytes);
  m->set_connections_count(p.connections_count);
  m->set_uptime_seconds(p.uptime_seconds);
  m->set_parent_name(p.parent_name);
  m->set_state(p.state);
}

// Merges two rankings into one list without duplicates. Processes from the first ranking keep
// their order and come first; those from the second follow only if their pid is new. Pids 4, 8 and
// then 8, 12 give 4, 8, 12.
void HardwareMonitorServiceImpl::PopulateProcessTelemetry(TelemetrySnapshot* snapshot) {
  const auto cpu = hardware_monitor_->GetTopProcesses(0, 15);
  const auto mem = hardware_monitor_->GetTopProcesses(2, 15);
  std::unordered_set<std::uint32_t> seen;
  for (const auto& p : cpu) {
    if (seen.insert(p.pid).second) ToProcessMetrics(p, snapshot->add_top_processes());
  }
  for (const auto& p : mem) {
    if (seen.insert(p.pid).second) ToProcessMetrics(p, snapshot->add_top_processes());
  }
}

// Lists the first ranking only, so no pid check against a second one is made. Exceptions are not
// handled here; GetCurrentProcesses, which calls this, catches them.
void HardwareMonitorServiceImpl::PopulateMultiViewProcessTelemetry(TelemetrySnapshot* snapshot) {
  for (const auto& p : hardware_monitor_->GetTopProcesses(0, 15)) ToProcessMetrics(p, snapshot->add_top_processes());
  VLOG_DEBUG(GRPC_SERVER, "    [MULTI-VIEW] DEPRECATED: Using CPU-prioritized fallback - ");
  VLOG_DEBUG(GRPC_SERVER,
             "    [MULTI-VIEW] RECOMMENDATION: Use separate GetCpuProcesses() and GetMemoryProcesses() endpoints");
}

// ---- whole snapshots

TelemetrySnapshot HardwareMonitorServiceImpl::CollectCurrentTelemetry() {
  // Builds a full snapshot part by part and returns it by value. It does not store the result in
  // the cache that GetCurrentSensors reads.
  TelemetrySnapshot snapshot;
  snapshot.mutable_timestamp()->set_seconds(
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count());
  struct Step {
    void (HardwareMonitorServiceImpl::*populate)(TelemetrySnapshot*);
    const char* what;
  };
  // A table of member function pointers lets one loop give each part its own error handling. A new
  // part needs only a row here, and its label appears in the error log.
  static constexpr Step kSteps[] = {
      {&HardwareMonitorServiceImpl::PopulateCpuTelemetry, "CPU"},
      {&HardwareMonitorServiceImpl::PopulateGpuTelemetry, "GPU"},
      {&HardwareMonitorServiceImpl::PopulateMemoryTelemetry, "Memory"},
      {&HardwareMonitorServiceImpl::PopulateStorageTelemetry, "Disk"},
      {&HardwareMonitorServiceImpl::PopulateMotherboardTelemetry, "Motherboard"},
      {&HardwareMonitorServiceImpl::PopulateNetworkTelemetry, "Network"},
  };
  for (const Step& step : kSteps) {
    // The try sits inside the loop so that one failing part does not cost the others. Whatever
    // that part wrote before throwing remains in the snapshot. Only exceptions derived from
    // std::exception are stopped here.
    try {
      (this->*step.populate)(&snapshot);
    } catch (const std::exception& e) {
      VLOG_ERROR(GRPC_SERVER, "[{}] Error collecting {} telemetry: {}", Vantorix::FormatLocalTimestamp(), step.what,
                 e.what());
    }
  }
  const auto start = std::chrono::steady_clock::now();
  // Stays 0 if collecting processes throws, so the debug line below then shows 0ms next to the
  // logged error.
  std::int64_t process_ms = 0;
  try {
    PopulateProcessTelemetry(&snapshot);
    process_ms = MillisecondsSince(start);
  } catch (const std::exception& e) {
    VLOG_ERROR(GRPC_SERVER, "[{}] Error collecting Process telemetry: {}", Vantorix::FormatLocalTimestamp(), e.what());
  }
  VLOG_DEBUG(GRPC_SERVER, "{} Service updates: processes={}ms", monitoring::StreamMonitor::CurrentTimestamp(),
             process_ms);
  return snapshot;
}

// Answers from the cached snapshot when there is one and otherwise collects a small live set. The
// flag is tested without the lock, so code that sets it must first have put a snapshot in
// cached_snapshot_; otherwise the dereference below has nothing to read.
TelemetrySnapshot HardwareMonitorServiceImpl::GetCurrentSensors() {
  const auto start = std::chrono::steady_clock::now();
  if (has_cached_snapshot_.load()) {
    TelemetrySnapshot copy;
    {
      // The lock covers only the copy, so the snapshot can't be replaced halfway through. Logging
      // happens after release and does not hold up other users of the mutex. The measured time
      // includes waiting for the lock as well as copying.
      std::lock_guard<std::mutex> lock(cached_snapshot_mutex_);
      copy = *cached_snapshot_;
    }
    const auto ms = MillisecondsSince(start);
    if (ms >= 6) VLOG_DEBUG(GRPC_SERVER, "[SENSORS] Response time: {}ms (slow copy?)", ms);
    return copy;
  }
  VLOG_DEBUG(GRPC_SERVER, "[SENSORS] No background data yet - collecting minimal instant data...");
  TelemetrySnapshot snapshot;
  FillCurrentTimestamp(snapshot.mutable_timestamp());
  // Only CPU and memory are collected on this path, leaving all other parts unset. There is no try
  // here, so an exception from either call reaches the caller, unlike in CollectCurrentTelemetry.
  PopulateCpuTelemetry(&snapshot);
  PopulateMemoryTelemetry(&snapshot);
  return snapshot;
}

TelemetrySnapshot HardwareMonitorServiceImpl::GetCurrentProcesses() {
  TelemetrySnapshot snapshot;
  FillCurrentTimestamp(snapshot.mutable_timestamp());
  try {
    // The refresh must come before the read so that the list reflects current processes. If it
    // throws, the population step is skipped and the caller receives a snapshot with a timestamp
    // but no processes, with the reason in the log.
    if (hardware_monitor_) hardware_monitor_->UpdateProcesses();
    PopulateMultiViewProcessTelemetry(&snapshot);
  } catch (const std::exception& e) {
    VLOG_ERROR(GRPC_SERVER, "[{}] Error collecting process data: {}", Vantorix::FormatLocalTimestamp(), e.what());
  }
  return snapshot;
}

}  // namespace vantorix::service
