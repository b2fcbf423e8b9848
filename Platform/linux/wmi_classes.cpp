/*
 * Answers WMI-style class queries from Linux sources. QueryWmiClass picks a builder by namespace
 * and class name, and the builder gathers DMI identity files, raw SMBIOS tables, hwmon chips or
 * thermal zones into objects holding named values. Text and Int turn a missing fact into a null
 * value, so a property stays listed even when its source gives nothing. Nothing is cached here:
 * each query reads its sources again.
 */
#include "Platform/wmi_classes.h"

#include <cmath>
#include <cstdio>

#include "Platform/ascii_text.h"
#include "Platform/hwmon.h"
#include "Platform/linux/dmi_id.h"
#include "Platform/linux/sysfs_text.h"
#include "Platform/paths.h"
#include "Platform/smbios.h"
#include "Platform/thermal_zones.h"

namespace vantorix::platform {
namespace {

using linux_backend::ReadDmiId;

// Only a missing text becomes null; an empty string that was read stays a string value.
WmiValue Text(std::optional<std::string> text) {
  WmiValue value;
  if (!text) {
    value.vt = kVtNull;
    return value;
  }
  value.vt = kVtBstr;
  value.text = std::move(*text);
  return value;
}

WmiValue Int(std::optional<std::int64_t> number) {
  WmiValue value;
  if (!number) {
    value.vt = kVtNull;
    return value;
  }
  value.vt = kVtI4;
  value.integer = *number;
  return value;
}

// The error_code overload makes a missing or unreadable folder answer false instead of throwing.
// BaseBoard and Bios then return no object at all, rather than one full of nulls.
bool DmiPresent() {
  std::error_code ec;
  return std::filesystem::is_directory(SysPath("sys/class/dmi/id"), ec);
}

std::vector<WmiObject> BaseBoard() {
  if (!DmiPresent()) return {};
  WmiObject board;
  board.class_name = "Win32_BaseBoard";
  board.properties["Manufacturer"] = Text(ReadDmiId("board_vendor"));
  board.properties["Product"] = Text(ReadDmiId("board_name"));
  board.properties["SerialNumber"] = Text(ReadDmiId("board_serial"));
  board.properties["Version"] = Text(ReadDmiId("board_version"));
  board.properties["PartNumber"] = Text(std::nullopt);  // SMBIOS keeps no part number for boards
  return {board};
}

std::optional<std::pair<int, int>> SmbiosVersion() {
  const auto entry = linux_backend::ReadFileText(SysPath("sys/firmware/dmi/tables/smbios_entry_point"), 64);
  return entry ? ParseSmbiosEntryPointVersion(*entry) : std::nullopt;
}

std::vector<WmiObject> Bios() {
  if (!DmiPresent()) return {};
  WmiObject bios;
  bios.class_name = "Win32_BIOS";
  bios.properties["Manufacturer"] = Text(ReadDmiId("bios_vendor"));
  bios.properties["SMBIOSBIOSVersion"] = Text(ReadDmiId("bios_version"));
  // A CIM date-time: yyyymmddHHMMSS.mmmmmmsUUU.
  std::optional<std::string> release;
  // Both steps must succeed, the read and the parse; otherwise release stays empty and ReleaseDate
  // becomes null.
  if (const auto date_text = ReadDmiId("bios_date")) {
    if (const auto date = linux_backend::ParseDmiDate(*date_text)) {
      char text[32];
      // The firmware gives only a day, so the time and UTC offset are fixed zeros: 15 April 2023
      // becomes 20230415000000.000000+000, whose 25 characters fit the buffer.
      std::snprintf(text, sizeof text, "%04d%02d%02d000000.000000+000", date->year, date->month, date->day);
      release = text;
    }
  }
  bios.properties["ReleaseDate"] = Text(release);
  const auto version = SmbiosVersion();
  // Major and minor come from one parse, so they are either both set or both null.
  bios.properties["SMBIOSMajorVersion"] = Int(version ? std::optional<std::int64_t>(version->first) : std::nullopt);
  bios.properties["SMBIOSMinorVersion"] = Int(version ? std::optional<std::int64_t>(version->second) : std::nullopt);
  return {bios};
}

std::vector<WmiObject> Processors() {
  std::vector<WmiObject> out;
  const auto table = linux_backend::ReadFileText(SysPath("sys/firmware/dmi/tables/DMI"), 1 << 20);
  const auto sockets = table ? ParseSmbiosSocketDesignations(*table) : std::vector<std::string>{};
  // Without a readable table or any named socket, one processor with a null socket is still
  // reported, so callers never get an empty list for this class.
  if (sockets.empty()) {
    WmiObject processor;
    processor.class_name = "Win32_Processor";
    processor.properties["SocketDesignation"] = Text(std::nullopt);
    out.push_back(std::move(processor));
    return out;
  }
  for (const auto& socket : sockets) {
    WmiObject processor;
    processor.class_name = "Win32_Processor";
    processor.properties["SocketDesignation"] = Text(socket);
    out.push_back(std::move(processor));
  }
  return out;
}

// An unlabelled reading is named by kind and index: chip nct6775, kind fan, index 2 gives "nct6775
// fan2". With the label "CPU Fan" it gives "nct6775 CPU Fan".
std::string ReadingName(const HwmonChip& chip, const HwmonReading& reading) {
  return reading.label.empty() ? chip.name + " " + reading.kind + std::to_string(reading.index)
                               : chip.name + " " + reading.label;
}

// Probes and fans of the board: chips of processors, graphics adapters,
// disks, radios and the ACPI zones (answered as thermal zones) are not.
bool IsBoardChip(const HwmonChip& chip) {
  static constexpr std::string_view kOtherChips[] = {
      "coretemp", "k10temp", "k8temp", "zenpower",  "fam15h_power", "amdgpu",    "radeon", "nouveau",
      "i915",     "xe",      "nvme",   "drivetemp", "iwlwifi",      "iwlwifi_1", "acpitz", "cpu_thermal",
  };
  // A chip that carries a device model is ruled out before its name is looked at.
  if (!chip.device_model.empty()) return false;
  for (const auto name : kOtherChips) {
    if (chip.name == name) return false;
  }
  // These two are prefix tests, since rfind from position 0 can match only at the start:
  // ath10k_hwmon is refused, nct6775 passes.
  return chip.name.rfind("ath", 0) != 0 && chip.name.rfind("mt7", 0) != 0;
}

// Serves both hwmon classes; any kind other than "temp" is built as a fan, so a new kind needs its
// own branch here. Temperatures are scaled to tenths of a degree (41.5 becomes 415), while fan
// speeds are only rounded to whole numbers.
std::vector<WmiObject> HwmonObjects(std::string_view kind) {
  std::vector<WmiObject> out;
  for (const auto& chip : ReadHwmonChips()) {
    if (!IsBoardChip(chip)) continue;
    for (const auto& reading : chip.readings) {
      if (reading.kind != kind) continue;
      WmiObject object;
      object.properties["Name"] = Text(ReadingName(chip, reading));
      if (kind == "temp") {
        object.class_name = "Win32_TemperatureProbe";
        object.properties["CurrentReading"] = Int(std::llround(reading.value * 10.0));
      } else {
        object.class_name = "Win32_Fan";
        object.properties["DesiredSpeed"] = Int(std::llround(reading.value));
      }
      out.push_back(std::move(object));
    }
  }
  return out;
}

// A zone at 27.85 degrees Celsius is 301 kelvin and is reported as 3010. The zone number in
// InstanceName keeps zones of the same type apart.
std::vector<WmiObject> ThermalZoneObjects() {
  std::vector<WmiObject> out;
  for (const auto& zone : ReadThermalZones()) {
    WmiObject object;
    object.class_name = "MSAcpi_ThermalZoneTemperature";
    object.properties["InstanceName"] = Text("thermal_zone" + std::to_string(zone.number) + " " + zone.type);
    // Tenths of a kelvin, as the ACPI zone reports it.
    object.properties["CurrentTemperature"] = Int(std::llround((zone.temperature_celsius + 273.15) * 10.0));
    out.push_back(std::move(object));
  }
  return out;
}

}  // namespace

// Returns nullptr only when the object has no such property; a property whose source was missing
// comes back as a value tagged kVtNull, so callers must check both. The pointer refers into this
// object and must not outlive it.
const WmiValue* WmiObject::Get(std::string_view property) const {
  for (const auto& [name, value] : properties) {
    if (EqualsIgnoringCase(name, property)) return &value;
  }
  return nullptr;
}

std::vector<std::string> ParseSmbiosSocketDesignations(std::string_view table) {
  std::vector<std::string> sockets;
  for (const SmbiosStructure& s : ParseSmbiosTable(table)) {
    // Type 4 is the SMBIOS processor structure, and the string number at offset 4 names its
    // socket. Structures without that string are skipped, so the list can be shorter than the
    // number of processor structures.
    if (s.type != 4) continue;
    if (auto socket = s.StringAt(4)) sockets.push_back(std::move(*socket));
  }
  return sockets;
}

std::optional<std::pair<int, int>> ParseSmbiosEntryPointVersion(std::string_view entry_point) {
  // The 64-bit and 32-bit entry points keep the version at different offsets, 7 and 8 against 6
  // and 7, and the size checks cover the last byte read. Going through unsigned char keeps bytes
  // above 127 from turning negative.
  if (entry_point.size() >= 9 && entry_point.substr(0, 5) == "_SM3_") {
    return std::make_pair(static_cast<int>(static_cast<unsigned char>(entry_point[7])),
                          static_cast<int>(static_cast<unsigned char>(entry_point[8])));
  }
  if (entry_point.size() >= 8 && entry_point.substr(0, 4) == "_SM_") {
    return std::make_pair(static_cast<int>(static_cast<unsigned char>(entry_point[6])),
                          static_cast<int>(static_cast<unsigned char>(entry_point[7])));
  }
  return std::nullopt;
}

// Names match in any letter case. A status of kOk with no objects means the class is known but
// this machine has nothing to report; an unknown class and an unknown namespace have their own
// statuses. The same class name under the other namespace counts as invalid.
WmiQueryResult QueryWmiClass(std::string_view wmi_namespace, std::string_view wmi_class) {
  WmiQueryResult result;
  if (EqualsIgnoringCase(wmi_namespace, "ROOT\\CIMV2")) {
    result.status = WmiStatus::kOk;
    if (EqualsIgnoringCase(wmi_class, "Win32_BaseBoard")) {
      result.objects = BaseBoard();
    } else if (EqualsIgnoringCase(wmi_class, "Win32_BIOS")) {
      result.objects = Bios();
    } else if (EqualsIgnoringCase(wmi_class, "Win32_Processor")) {
      result.objects = Processors();
    } else if (EqualsIgnoringCase(wmi_class, "Win32_TemperatureProbe")) {
      result.objects = HwmonObjects("temp");
    } else if (EqualsIgnoringCase(wmi_class, "Win32_Fan")) {
      result.objects = HwmonObjects("fan");
    } else {
      result.status = WmiStatus::kInvalidClass;
    }
    return result;
  }
  if (EqualsIgnoringCase(wmi_namespace, "ROOT\\WMI")) {
    result.status = WmiStatus::kOk;
    if (EqualsIgnoringCase(wmi_class, "MSAcpi_ThermalZoneTemperature")) {
      result.objects = ThermalZoneObjects();
    } else {
      result.status = WmiStatus::kInvalidClass;
    }
    return result;
  }
  result.status = WmiStatus::kInvalidNamespace;
  return result;
}

}  // namespace vantorix::platform
