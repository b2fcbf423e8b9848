/*
 * Writes one telemetry snapshot as a JSON object cut to the view being shown. The entry point
 * picks the sections for the view, and a writer per section appends to a single shared string. A
 * full flag separates the short form of a section from the detailed one. Objects are closed by the
 * destructor of their writer, so scopes decide the nesting: an inner writer must be gone before
 * the outer one writes its next key. Most values at their default are left out to keep the
 * document small, so a missing key is normal for the reader.
 */
#include "Bridge/browser/grpc-server/sse_telemetry_json.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstdlib>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "Bridge/browser/grpc-server/grpc_server.h"
#include "Core/shared-utils/json_writer.h"
#include "proto/telemetry.pb.h"

namespace vantorix::service {
namespace {

// Members of one object, separated by commas, each written only under its
// condition. Keys are this file's own constants.
class ObjectWriter {
 public:
  // The opening brace is written on construction and the closing one on destruction, so an early
  // return in a section writer still leaves a complete object. The string is held by reference and
  // must outlive the writer.
  explicit ObjectWriter(std::string& out) : out_(out) { out_ += '{'; }
  ~ObjectWriter() { out_ += '}'; }
  // A copy would append a second closing brace when destroyed.
  ObjectWriter(const ObjectWriter&) = delete;
  ObjectWriter& operator=(const ObjectWriter&) = delete;

  // Writes the separator and the key, then returns the buffer; the caller must append exactly one
  // JSON value to it before the next key. Appending 1 after key a and 2 after key b gives
  // {"a":1,"b":2}. The key is not escaped, so a key taken from data has to be escaped by the
  // caller.
  std::string& Key(std::string_view key) {
    if (!first_) out_ += ',';
    first_ = false;
    out_ += '"';
    out_ += key;
    out_ += "\":";
    return out_;
  }
  void Real(std::string_view key, double value) { Key(key) += Vantorix::JsonNumberG(value, 6, "0"); }
  // > 0: zero, negative and not-a-number values are left out.
  void RealPositive(std::string_view key, double value) {
    if (value > 0) Real(key, value);
  }
  // != 0: a not-a-number value counts and is written as 0.
  void RealNonZero(std::string_view key, double value) {
    if (value != 0) Real(key, value);
  }
  // Formats the field in its own integer type, so a large 64-bit counter keeps all its digits
  // instead of passing through a double.
  template <typename T>
  void Integer(std::string_view key, T value) {
    Key(key) += fmt::format("{}", value);
  }
  // Leaves out zero but keeps negative values; the Positive variant below drops both.
  template <typename T>
  void IntegerNonZero(std::string_view key, T value) {
    if (value != 0) Integer(key, value);
  }
  template <typename T>
  void IntegerPositive(std::string_view key, T value) {
    if (value > 0) Integer(key, value);
  }
  void Text(std::string_view key, std::string_view value) { Vantorix::AppendJsonString(Key(key), value); }
  void TextNonEmpty(std::string_view key, std::string_view value) {
    if (!value.empty()) Text(key, value);
  }
  // False is expressed by leaving the key out, so false itself is never written.
  void True(std::string_view key, bool value) {
    if (value) Key(key) += "true";
  }

 private:
  std::string& out_;
  bool first_ = true;
};

// Keeps every element, zeros included, so a position in the output matches the position in the
// source list. An empty list gives [].
template <typename List>
void RealArray(std::string& out, const List& values) {
  out += '[';
  bool first = true;
  for (double value : values) {
    if (!first) out += ',';
    first = false;
    out += Vantorix::JsonNumberG(value, 6, "0");
  }
  out += ']';
}

// Writes one element per item through write(out, item).
template <typename List, typename Write>
void Array(std::string& out, const List& items, Write write) {
  // The callback must append exactly one JSON value per item, because the separators are placed
  // here without looking at what it wrote.
  out += '[';
  bool first = true;
  for (const auto& item : items) {
    if (!first) out += ',';
    first = false;
    write(out, item);
  }
  out += ']';
}

// Utilization is written even at 0, since an idle processor is a real reading, while a temperature
// or frequency of 0 is left out.
void WriteCpu(std::string& out, const CpuTelemetry& cpu, bool full) {
  ObjectWriter o(out);
  o.Real("utilizationPercent", cpu.utilization_percent());
  o.RealPositive("temperatureCelsius", cpu.temperature_celsius());
  o.RealPositive("frequencyGhz", cpu.frequency_ghz());
  // The short form ends here; the destructor of o still adds the closing brace.
  if (!full) return;
  o.RealPositive("voltageVolts", cpu.voltage_volts());
  if (cpu.core_usages_size() > 0) RealArray(o.Key("coreUsages"), cpu.core_usages());
  if (cpu.core_temperatures_size() > 0) RealArray(o.Key("coreTemperatures"), cpu.core_temperatures());
  o.IntegerNonZero("fanRpm", cpu.fan_rpm());
  o.RealPositive("powerWatts", cpu.power_watts());
}

// Text reported by the module wins over the byte count, and with neither the result is empty.
// Bytes are rounded to the nearest whole unit of 1073741824, halves upwards: 17179869184 gives 16
// GB, and 1610612736 has quotient 1 and remainder 536870912, exactly half, so it gives 2 GB.
std::string CapacityText(const MemoryModuleInfo& module) {
  if (!module.capacity().empty()) return module.capacity();
  if (module.capacity_bytes() == 0) return {};
  constexpr std::uint64_t kGiB = 1073741824ULL;
  return fmt::format("{} GB", module.capacity_bytes() / kGiB + (module.capacity_bytes() % kGiB >= kGiB / 2 ? 1 : 0));
}

void WriteModule(std::string& out, const MemoryModuleInfo& module) {
  ObjectWriter o(out);
  o.TextNonEmpty("manufacturer", module.manufacturer());
  o.TextNonEmpty("partNumber", module.part_number());
  o.TextNonEmpty("memoryType", module.memory_type());
  o.TextNonEmpty("serialNumber", module.serial_number());
  o.TextNonEmpty("bankLabel", module.bank_label());
  o.TextNonEmpty("formFactor", module.form_factor());
  o.RealNonZero("ratedSpeed", module.speed_mhz());
  o.RealNonZero("configuredSpeed", module.configured_speed_mhz());
  o.RealPositive("voltage", module.voltage_volts());
  // An empty result drops the key. The temporary string lives until the end of this statement,
  // long enough for the view passed to the writer.
  o.TextNonEmpty("capacity", CapacityText(module));
}

// The short form holds utilization and available memory only; sizes, page file and module details
// need full.
void WriteRam(std::string& out, const RamTelemetry& ram, bool full) {
  ObjectWriter o(out);
  o.Real("utilizationPercent", ram.utilization_percent());
  o.IntegerNonZero("availableMb", ram.available_mb());
  if (!full) return;
  o.IntegerNonZero("totalMb", ram.total_mb());
  o.IntegerNonZero("usedMb", ram.used_mb());
  o.IntegerNonZero("pageFileUsageMb", ram.page_file_usage_mb());
  o.IntegerNonZero("pageFileTotalMb", ram.page_file_total_mb());
  o.TextNonEmpty("memoryType", ram.memory_type());
  o.TextNonEmpty("memorySpeed", ram.memory_speed());
  o.TextNonEmpty("memoryManufacturer", ram.memory_manufacturer());
  o.TextNonEmpty("memoryFormFactor", ram.memory_form_factor());
  o.IntegerPositive("moduleCount", ram.module_count());
  o.IntegerPositive("bankCount", ram.bank_count());
  // The list of modules appears only when there is at least one, independently of the moduleCount
  // value, which is a separate field of the message.
  if (ram.modules_size() > 0) Array(o.Key("modules"), ram.modules(), WriteModule);
}

void WriteGpu(std::string& out, const GpuTelemetry& gpu, bool full) {
  ObjectWriter o(out);
  // Written even when empty, so each entry has a deviceId key.
  o.Text("deviceId", gpu.device_id());
  o.Real("utilizationPercent", gpu.utilization_percent());
  o.RealPositive("temperatureCelsius", gpu.temperature_celsius());
  o.RealNonZero("vramUsageMb", static_cast<double>(gpu.vram_usage_mb()));
  if (!full) return;
  o.RealPositive("coreClockMhz", gpu.core_clock_mhz());
  o.RealPositive("memoryClockMhz", gpu.memory_clock_mhz());
  o.RealPositive("shaderClockMhz", gpu.shader_clock_mhz());
  o.RealPositive("memoryControllerLoadPercent", gpu.memory_controller_load_percent());
  o.RealPositive("busInterfaceLoadPercent", gpu.bus_interface_load_percent());
  o.RealPositive("busInterfaceLoadMaxPercent", gpu.bus_interface_load_max_percent());
  o.RealPositive("videoEngineLoadPercent", gpu.video_engine_load_percent());
  o.RealPositive("videoEngineLoadMaxPercent", gpu.video_engine_load_max_percent());
  o.RealPositive("hotSpotTemperatureCelsius", gpu.hot_spot_temperature_celsius());
  o.RealPositive("powerWatts", gpu.power_watts());
  o.RealPositive("voltageVolts", gpu.voltage_volts());
  if (gpu.fan_speeds_size() > 0) {
    // The inner writer lives for one callback, which closes each fan object before Array adds the
    // next comma. A stopped fan is still listed, with rpm 0.
    Array(o.Key("fanSpeeds"), gpu.fan_speeds(), [](std::string& s, const FanSpeed& fan) {
      ObjectWriter f(s);
      f.Text("fanId", fan.fan_id());
      f.Real("rpm", fan.rpm());
    });
  }
}

// The generic callback lets one function serve fan lists of different message types, as long as an
// element has rpm(). The key is written even for an empty list, as [].
template <typename Fan>
void WriteRpmList(ObjectWriter& o, std::string_view key, const Fan& fans) {
  Array(o.Key(key), fans, [](std::string& s, const auto& fan) {
    ObjectWriter f(s);
    f.Real("rpm", fan.rpm());
  });
}

// Temperatures, both fan lists and the totals appear in either form; the detailed sensor lists and
// the vendor sections only in the full one.
void WriteMotherboard(std::string& out, const MotherboardTelemetry& board, bool full) {
  ObjectWriter o(out);
  o.RealPositive("chipsetTemperatureCelsius", board.chipset_temperature_celsius());
  o.RealPositive("pchTemperatureCelsius", board.pch_temperature_celsius());
  o.RealPositive("systemTemperatureCelsius", board.system_temperature_celsius());
  WriteRpmList(o, "enhancedFans", board.enhanced_fans());
  WriteRpmList(o, "systemFans", board.system_fans());
  if (full) {
    // Unlike the sensor lists that follow, this one has no size check, so the full form carries
    // the array even when it is empty.
    Array(o.Key("voltageSensors"), board.voltage_sensors(), [](std::string& s, const VoltageSensor& v) {
      ObjectWriter w(s);
      w.TextNonEmpty("name", v.name());
      w.Real("voltageVolts", v.voltage_volts());
      // The limits are tested against zero and not for being positive, because a negative rail has
      // negative limits: -12.6 is kept here, where RealPositive would drop it.
      w.RealNonZero("minVoltage", v.min_voltage());
      w.RealNonZero("maxVoltage", v.max_voltage());
      w.RealNonZero("nominalVoltage", v.nominal_voltage());
      w.True("isValid", v.is_valid());
      w.TextNonEmpty("dataSource", v.data_source());
    });
    if (board.vrm_sensors_size() > 0) {
      // A reading of exactly 0 is left out even when the sensor is marked valid, so isValid can
      // appear without any measurement beside it.
      Array(o.Key("vrmSensors"), board.vrm_sensors(), [](std::string& s, const VRMSensor& v) {
        ObjectWriter w(s);
        w.TextNonEmpty("name", v.name());
        w.RealNonZero("temperatureCelsius", v.temperature_celsius());
        w.RealNonZero("voltageVolts", v.voltage_volts());
        w.RealNonZero("currentAmperes", v.current_amperes());
        w.RealNonZero("powerWatts", v.power_watts());
        w.True("isValid", v.is_valid());
      });
    }
    if (board.control_sensors_size() > 0) {
      Array(o.Key("controlSensors"), board.control_sensors(), [](std::string& s, const ControlSensor& v) {
        ObjectWriter w(s);
        w.TextNonEmpty("name", v.name());
        w.TextNonEmpty("controlType", v.control_type());
        w.RealNonZero("percentage", v.percentage());
        w.RealNonZero("targetValue", v.target_value());
        w.True("isControllable", v.is_controllable());
        w.True("isValid", v.is_valid());
        w.TextNonEmpty("dataSource", v.data_source());
      });
    }
    if (board.clock_sensors_size() > 0) {
      Array(o.Key("clockSensors"), board.clock_sensors(), [](std::string& s, const ClockSensor& v) {
        ObjectWriter w(s);
        w.TextNonEmpty("name", v.name());
        w.TextNonEmpty("clockType", v.clock_type());
        w.RealNonZero("frequencyMhz", v.frequency_mhz());
        w.RealNonZero("baseFrequencyMhz", v.base_frequency_mhz());
        w.True("isValid", v.is_valid());
        w.TextNonEmpty("dataSource", v.data_source());
      });
    }
    if (board.data_sensors_size() > 0) {
      Array(o.Key("dataSensors"), board.data_sensors(), [](std::string& s, const DataSensor& v) {
        ObjectWriter w(s);
        w.TextNonEmpty("name", v.name());
        w.TextNonEmpty("dataType", v.data_type());
        w.RealNonZero("rateMbps", v.rate_mbps());
        w.RealNonZero("maxRateMbps", v.max_rate_mbps());
        w.True("isValid", v.is_valid());
        w.TextNonEmpty("dataSource", v.data_source());
      });
    }
    // These entries carry no name; loadType is what identifies them.
    if (board.load_sensors_size() > 0) {
      Array(o.Key("loadSensors"), board.load_sensors(), [](std::string& s, const LoadSensor& v) {
        ObjectWriter w(s);
        w.TextNonEmpty("loadType", v.load_type());
        w.RealNonZero("loadPercent", v.load_percent());
        w.RealNonZero("maxLoadPercent", v.max_load_percent());
        w.True("isValid", v.is_valid());
        w.TextNonEmpty("dataSource", v.data_source());
      });
    }
    // Tests whether the message is present, not whether its fields are set. The writer's scope is
    // this block, so the object is closed before the next key goes to o.
    if (board.has_msi_features()) {
      const MSIFeatures& msi = board.msi_features();
      ObjectWriter w(o.Key("msiFeatures"));
      // A fixed text, which means this object has at least one member whenever it is written.
      w.Text("dataSource", "MSI");
      w.True("gamingModeEnabled", msi.gaming_mode_enabled());
      w.True("silentModeEnabled", msi.silent_mode_enabled());
      w.TextNonEmpty("activeProfile", msi.active_profile());
    }
    // A status that is present but has only default values is written as an empty object.
    if (board.has_rgb_status()) {
      const RGBStatus& rgb = board.rgb_status();
      ObjectWriter w(o.Key("rgbStatus"));
      w.True("isSupported", rgb.is_supported());
      w.True("isEnabled", rgb.is_enabled());
      w.TextNonEmpty("mode", rgb.mode());
      w.RealNonZero("brightnessPercent", rgb.brightness_percent());
    }
  }
  // The totals are written last and outside the full block, so the short form still tells how many
  // sensors exist without listing them.
  o.Integer("voltageSensorsCount", board.voltage_sensors_size());
  o.Integer("batteriesCount", board.batteries_size());
  // Adds up all nine lists, including batteries, which show up elsewhere only as a count. With 2
  // system fans, 1 enhanced fan, 5 voltage sensors and 1 battery the sum is 9.
  o.Integer("sensorsTotal", board.system_fans_size() + board.enhanced_fans_size() + board.vrm_sensors_size() +
                                board.voltage_sensors_size() + board.control_sensors_size() +
                                board.clock_sensors_size() + board.data_sensors_size() + board.load_sensors_size() +
                                board.batteries_size());
}

// The identifier and the three rates are written even when zero, so an idle adapter still shows
// its throughput.
void WriteAdapter(std::string& out, const NetworkTelemetry& n, bool full) {
  ObjectWriter o(out);
  o.Text("adapterId", n.adapter_id());
  o.Real("throughputMbps", n.throughput_mbps());
  o.Real("uploadMbps", n.upload_mbps());
  o.Real("downloadMbps", n.download_mbps());
  o.RealPositive("latencyMs", n.latency_ms());
  o.TextNonEmpty("latencyHost", n.latency_host());
  o.TextNonEmpty("connectionType", n.connection_type());
  o.TextNonEmpty("adapterName", n.adapter_name());
  o.TextNonEmpty("model", n.model());
  // Addresses, link state and counters follow only in the full form. In the short form a missing
  // isConnected therefore says nothing about the link.
  if (!full) return;
  o.TextNonEmpty("description", n.description());
  o.TextNonEmpty("manufacturer", n.manufacturer());
  // Carries the same value as connectionType above, under a second key.
  o.TextNonEmpty("interfaceType", n.connection_type());
  o.TextNonEmpty("physicalMedium", n.physical_medium());
  o.TextNonEmpty("connectionState", n.connection_state());
  o.TextNonEmpty("macAddress", n.mac_address());
  o.TextNonEmpty("ipAddress", n.ip_address());
  o.TextNonEmpty("subnetMask", n.subnet_mask());
  o.TextNonEmpty("defaultGateway", n.default_gateway());
  if (n.dns_servers_size() > 0) {
    // Each server is written as it stands, so an empty entry would appear as an empty string and
    // not be skipped.
    Array(o.Key("dnsServers"), n.dns_servers(),
          [](std::string& s, const std::string& dns) { Vantorix::AppendJsonString(s, dns); });
  }
  o.True("isConnected", n.is_connected());
  o.True("isWireless", n.is_wireless());
  o.IntegerNonZero("linkSpeedMbps", n.link_speed_mbps());
  o.TextNonEmpty("duplexMode", n.duplex_mode());
  o.TextNonEmpty("driverVersion", n.driver_version());
  o.TextNonEmpty("driverDate", n.driver_date());
  o.IntegerNonZero("mtuSize", n.mtu_size());
  // The counters are left out at zero, so a reader should take a missing one as 0.
  o.IntegerNonZero("bytesSent", n.bytes_sent());
  o.IntegerNonZero("bytesReceived", n.bytes_received());
  o.IntegerNonZero("packetsSent", n.packets_sent());
  o.IntegerNonZero("packetsReceived", n.packets_received());
  o.IntegerNonZero("errorsSent", n.errors_sent());
  o.IntegerNonZero("errorsReceived", n.errors_received());
  o.IntegerNonZero("packetsDiscardedIn", n.packets_discarded_in());
  o.IntegerNonZero("packetsDiscardedOut", n.packets_discarded_out());
  o.IntegerNonZero("multicastPacketsIn", n.multicast_packets_in());
  o.IntegerNonZero("multicastPacketsOut", n.multicast_packets_out());
  o.IntegerNonZero("broadcastPacketsIn", n.broadcast_packets_in());
  o.IntegerNonZero("broadcastPacketsOut", n.broadcast_packets_out());
  o.RealPositive("networkUtilizationPercent", n.network_utilization_percent());
  o.True("dhcpEnabled", n.dhcp_enabled());
}

// Has no short form: it is used for the disk view alone, and the dashboard gets a summary instead.
void WriteStorage(std::string& out, const StorageTelemetry& d) {
  ObjectWriter o(out);
  o.Text("deviceId", d.device_id());
  o.TextNonEmpty("deviceType", d.device_type());
  o.TextNonEmpty("model", d.model());
  o.TextNonEmpty("modelFamily", d.model_family());
  o.TextNonEmpty("serialNumber", d.serial_number());
  o.TextNonEmpty("firmwareVersion", d.firmware_version());
  o.TextNonEmpty("interfaceType", d.interface_type());
  o.TextNonEmpty("interfaceSpeed", d.interface_speed());
  o.TextNonEmpty("formFactor", d.form_factor());
  // Capacity and usage are written even at zero, so these keys can be relied on for each device.
  o.Integer("totalGb", d.total_gb());
  o.Integer("usedGb", d.used_gb());
  o.Integer("freeGb", d.free_gb());
  o.Real("usagePercent", d.usage_percent());
  o.Real("utilizationPercent", d.utilization_percent());
  o.RealPositive("temperatureCelsius", d.temperature_celsius());
  o.RealPositive("minTemperature", d.min_temperature());
  o.RealPositive("maxTemperature", d.max_temperature());
  o.TextNonEmpty("thermalState", d.thermal_state());
  o.True("thermalThrottlingActive", d.thermal_throttling_active());
  o.RealPositive("ioThroughputMbps", d.io_throughput_mbps());
  o.RealPositive("readSpeedMbps", d.read_speed_mbps());
  o.RealPositive("writeSpeedMbps", d.write_speed_mbps());
  // From here on a missing number means zero or not reported; the document does not tell the two
  // apart.
  o.IntegerNonZero("readIops", d.read_iops());
  o.IntegerNonZero("writeIops", d.write_iops());
  o.RealPositive("readLatencyMs", d.read_latency_ms());
  o.RealPositive("writeLatencyMs", d.write_latency_ms());
  o.RealPositive("averageResponseTimeMs", d.average_response_time_ms());
  o.IntegerNonZero("queueLength", d.queue_length());
  o.RealPositive("activeTimePercent", d.active_time_percent());
  o.IntegerNonZero("rotationRateRpm", d.rotation_rate_rpm());
  o.IntegerNonZero("powerCycles", d.power_cycles());
  o.IntegerNonZero("powerOnHours", d.power_on_hours());
  o.IntegerNonZero("unsafeShutdowns", d.unsafe_shutdowns());
  o.IntegerNonZero("mediaErrors", d.media_errors());
  o.IntegerNonZero("reallocatedSectors", d.reallocated_sectors());
  o.IntegerNonZero("pendingSectors", d.pending_sectors());
  o.TextNonEmpty("smartStatus", d.smart_status());
  o.RealPositive("availableSparePercent", d.available_spare_percent());
  o.RealPositive("availableSpareThreshold", d.available_spare_threshold());
  o.RealPositive("percentageUsed", d.percentage_used());
  o.IntegerNonZero("dataUnitsRead", d.data_units_read());
  o.IntegerNonZero("dataUnitsWritten", d.data_units_written());
  o.IntegerNonZero("totalBytesRead", d.total_bytes_read());
  o.IntegerNonZero("totalBytesWritten", d.total_bytes_written());
  o.IntegerNonZero("bytesPerSector", d.bytes_per_sector());
  o.IntegerNonZero("physicalBytesPerSector", d.physical_bytes_per_sector());
  // As with the other flags, a missing key means the snapshot held false.
  o.True("isRemovable", d.is_removable());
  o.True("supportsTrim", d.supports_trim());
  o.True("writeCacheEnabled", d.write_cache_enabled());
  o.True("commandQueuingEnabled", d.command_queuing_enabled());
  o.IntegerNonZero("maxQueueDepth", d.max_queue_depth());
  o.True("predictiveFailure", d.predictive_failure());
  o.IntegerNonZero("temperatureWarningThreshold", d.temperature_warning_threshold());
  o.IntegerNonZero("temperatureCriticalThreshold", d.temperature_critical_threshold());
  o.RealPositive("powerConsumptionWatts", d.power_consumption_watts());
  o.True("supportsPowerManagement", d.supports_power_management());
  o.TextNonEmpty("currentPowerState", d.current_power_state());
  o.True("supportsEncryption", d.supports_encryption());
  o.True("encryptionEnabled", d.encryption_enabled());
  o.True("supportsSecureErase", d.supports_secure_erase());
  o.RealPositive("wearLevelingIndicator", d.wear_leveling_indicator());
  o.IntegerNonZero("programEraseCycles", d.program_erase_cycles());
  o.IntegerNonZero("reserveBlockCount", d.reserve_block_count());
  o.RealPositive("controllerTemperatureCelsius", d.controller_temperature_celsius());
  o.IntegerNonZero("pcieLinkErrors", d.pcie_link_errors());
}

// The cast to unsigned char is required: passing a negative char to isspace is undefined, and
// bytes above 127 are negative where char is signed.
std::string_view SkipSpace(std::string_view text) {
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.front())) != 0) text.remove_prefix(1);
  return text;
}

// The leading base-10 integer (white space and a sign allowed); 0 without one
// or out of range.
std::int64_t LeadingInteger(std::string_view text) {
  text = SkipSpace(text);
  // from_chars accepts a minus sign but neither white space nor a plus sign, so both are removed
  // first.
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  std::int64_t value = 0;
  // The end position is not used, so trailing text is ignored: 931 GB gives 931 and 41.8 gives 41.
  // Text without a leading number sets ec, and the result is 0.
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  return ec == std::errc() ? value : 0;
}

// The leading decimal number, in the C locale; 0 without one or out of range.
double LeadingNumber(std::string_view text) {
  text = SkipSpace(text);
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  double value = 0;
  // Same steps as for integers but keeping the fraction, so 63.5% gives 63.5. from_chars ignores
  // the locale, so the decimal separator is a point on every system.
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  return ec == std::errc() ? value : 0;
}

// Adds its members to the caller's open object instead of starting one, which is why it takes the
// writer and not the string. The first two members depend on the data; storageSummary is written
// each time.
void WriteStorageMembers(ObjectWriter& o, const TelemetrySnapshot& snapshot) {
  const auto& sources = snapshot.data_sources();
  // In key order: the map's own order is not stable from copy to copy.
  std::vector<std::pair<std::string_view, std::string_view>> storage;
  // The views point into the snapshot's own strings, so nothing is copied; they stay valid because
  // the snapshot is not changed here.
  for (const auto& [key, value] : sources) {
    if (key.starts_with("storage_")) storage.emplace_back(key, value);
  }
  // Pairs compare by key first, and map keys are unique, so the order is fully determined and
  // equal snapshots give equal text.
  std::sort(storage.begin(), storage.end());
  if (!storage.empty()) {
    ObjectWriter d(o.Key("dataSources"));
    // These keys come from the snapshot and not from constants, so they are escaped before Key
    // writes them as they are.
    for (const auto& [key, value] : storage) Vantorix::AppendJsonString(d.Key(Vantorix::JsonEscape(key)), value);
  }
  // The volumes among the devices: on this system a volume's id is its
  // mount point; disks are named by their block device ("sda").
  std::vector<const std::string*> letters;
  for (const StorageTelemetry& device : snapshot.storage_devices()) {
    // An id of /home is listed and sda is not. The stored pointers refer to strings inside the
    // snapshot.
    if (device.device_id().starts_with('/')) letters.push_back(&device.device_id());
  }
  if (!letters.empty()) {
    Array(o.Key("storageDriveLetters"), letters,
          [](std::string& s, const std::string* id) { Vantorix::AppendJsonString(s, *id); });
  }
  // A missing entry gives an empty view, which both number readers turn into 0. Using find also
  // fits the const map, where an inserting lookup is not possible.
  auto entry = [&](const char* key) -> std::string_view {
    const auto it = sources.find(key);
    return it == sources.end() ? std::string_view() : std::string_view(it->second);
  };
  // Closed when the function returns, before the caller can write another key to o. Without any
  // storage entries it still holds its six members, all 0.
  ObjectWriter summary(o.Key("storageSummary"));
  summary.Integer("totalCapacityGB", LeadingInteger(entry("storage_total_gb")));
  summary.Integer("totalUsedGB", LeadingInteger(entry("storage_used_gb")));
  summary.Integer("totalFreeGB", LeadingInteger(entry("storage_free_gb")));
  // Read as an integer, so any fraction is cut off and not rounded; usagePercent below keeps its
  // fraction.
  summary.Integer("avgTemp", LeadingInteger(entry("storage_avg_temp")));
  summary.Integer("diskCount", LeadingInteger(entry("storage_disk_count")));
  summary.Real("usagePercent", LeadingNumber(entry("storage_usage_percent")));
}

}  // namespace

std::string BuildTelemetryJson(const TelemetrySnapshot& snapshot, std::int32_t view) {
  // The check relies on the view constants lying between these two; a constant added outside the
  // range would get the empty object. The caller embeds the result directly, so even this case has
  // to return valid JSON.
  if (view < kViewDashboard || view > kViewMotherboard) return "{}";
  std::string out;
  // Only saves reallocations while the string grows; longer documents are not cut.
  out.reserve(4096);
  {
    // The enclosing block ends this writer before the return statement. Without it the closing
    // brace would be added only after the return value was formed and could be missing from it.
    ObjectWriter o(out);
    // The last argument asks for the full form only when the view is the section's own; the
    // dashboard and the motherboard view get the short one.
    if (view == kViewDashboard || view == kViewCpu || view == kViewMotherboard) {
      WriteCpu(o.Key("cpu"), snapshot.cpu(), view == kViewCpu);
    }
    if (view == kViewDashboard || view == kViewMemory) WriteRam(o.Key("ram"), snapshot.ram(), view == kViewMemory);
    if ((view == kViewDashboard || view == kViewGpu) && snapshot.gpus_size() > 0) {
      if (view == kViewGpu) {
        Array(o.Key("gpus"), snapshot.gpus(), [](std::string& s, const GpuTelemetry& g) { WriteGpu(s, g, true); });
      } else {
        // The array is built by hand because only the first GPU goes in, in its short form. The
        // size check above makes index 0 valid.
        std::string& s = o.Key("gpus");
        s += '[';
        WriteGpu(s, snapshot.gpus(0), false);
        s += ']';
      }
    }
    if ((view == kViewDashboard || view == kViewMotherboard) && snapshot.has_motherboard()) {
      WriteMotherboard(o.Key("motherboard"), snapshot.motherboard(), view == kViewMotherboard);
    }
    // Not tied to a view: each view accepted above gets network data. The network view lists all
    // adapters in full, and the others get the first adapter in short form, still inside an array
    // so the key keeps one type.
    if (snapshot.network_adapters_size() > 0) {
      if (view == kViewNetwork) {
        Array(o.Key("networkAdapters"), snapshot.network_adapters(),
              [](std::string& s, const NetworkTelemetry& n) { WriteAdapter(s, n, true); });
      } else {
        std::string& s = o.Key("networkAdapters");
        s += '[';
        WriteAdapter(s, snapshot.network_adapters(0), false);
        s += ']';
      }
    }
    // The dashboard gets totals and volume names, while the disk view below gets the complete
    // device records.
    if (view == kViewDashboard) WriteStorageMembers(o, snapshot);
    if (view == kViewDisk && snapshot.storage_devices_size() > 0) {
      Array(o.Key("storageDevices"), snapshot.storage_devices(), WriteStorage);
    }
  }
  return out;
}

}  // namespace vantorix::service
