#pragma once
// The few management-instrumentation classes that the motherboard read asks
// for, answered from the Linux kernel's own tables:
//
//   ROOT\CIMV2  Win32_BaseBoard        Manufacturer, Product, SerialNumber,
//                                      Version, PartNumber   (sys/class/dmi/id)
//               Win32_BIOS             SMBIOSBIOSVersion, ReleaseDate (CIM
//                                      date-time), Manufacturer,
//                                      SMBIOSMajorVersion, SMBIOSMinorVersion
//                                      (sys/class/dmi/id, SMBIOS entry point)
//               Win32_Processor        SocketDesignation (SMBIOS type 4)
//               Win32_TemperatureProbe Name, CurrentReading in tenths of °C
//                                      (hwmon temperature inputs)
//               Win32_Fan              Name, DesiredSpeed in rpm (hwmon fans)
//   ROOT\WMI    MSAcpi_ThermalZoneTemperature  InstanceName,
//                                      CurrentTemperature in tenths of kelvin
//                                      (sys/class/thermal)
//
// Every other namespace (vendor providers such as ROOT\dcim\sysman) does not
// exist, as when the provider is not installed; another class of a known
// namespace is an invalid class. A property the source lacks is present with
// the null type, as the instrumentation reports an unset property. Texts are
// passed on as the firmware gives them. Thread safety: stateless.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vantorix::platform {

// Variant types (VARTYPE numbering).
inline constexpr std::uint16_t kVtEmpty = 0;
inline constexpr std::uint16_t kVtNull = 1;
inline constexpr std::uint16_t kVtI4 = 3;
inline constexpr std::uint16_t kVtR8 = 5;
inline constexpr std::uint16_t kVtBstr = 8;

struct WmiValue {
  std::uint16_t vt = kVtEmpty;
  std::string text;          // kVtBstr
  std::int64_t integer = 0;  // kVtI4
  double real = 0;           // kVtR8
};

struct WmiObject {
  std::string class_name;
  std::map<std::string, WmiValue, std::less<>> properties;
  // nullptr when the class has no such property.
  const WmiValue* Get(std::string_view property) const;
};

enum class WmiStatus {
  kOk,
  kInvalidNamespace,  // the connection to the namespace fails
  kInvalidClass,      // the query fails
};

struct WmiQueryResult {
  WmiStatus status = WmiStatus::kInvalidNamespace;
  std::vector<WmiObject> objects;
};

// All instances of a class ("SELECT * FROM <class>"). Namespace and class
// names compare without regard to case.
WmiQueryResult QueryWmiClass(std::string_view wmi_namespace, std::string_view wmi_class);

// Pure parsers of the backend, exposed for tests.
// SocketDesignation of every processor structure (type 4) of an SMBIOS table.
std::vector<std::string> ParseSmbiosSocketDesignations(std::string_view table);
// SMBIOS major and minor version from an entry point ("_SM_" or "_SM3_").
std::optional<std::pair<int, int>> ParseSmbiosEntryPointVersion(std::string_view entry_point);

}  // namespace vantorix::platform
