// The identity strings of the motherboard record: the platform's board and
// BIOS classes first, then the name under which the sensor program reports
// the board, then the BIOS registry key.

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <vector>

#include "Core/hardware-monitoring/motherboard_caches.h"
#include "Core/hardware-monitoring/motherboard_monitor.h"
#include "Core/shared-utils/logger.h"
#include "Platform/ascii_text.h"
#include "Platform/bios_key.h"
#include "Platform/utf8.h"

namespace vantorix::hardware {
namespace {

using platform::Contains;
using platform::ToLowerAscii;
using platform::ToUpperAscii;

constexpr const char* kUnknown = "Unknown";

// Empty text and the "Unknown" marker count as the same thing, so a fallback may replace either.
bool IsUnknown(const std::string& text) { return text.empty() || text == kUnknown; }

// What the sensor program's board hardware name tells, read once.
struct SensorProgramBoardCache {
  // Stays false until a sensor with a hardware name has been seen, so an early read without
  // sensors does not fix an empty result.
  bool done = false;
  bool superio_detected = false;
  std::string superio_chip;
  std::string board_maker;
  std::string board_name;
};

// The eleven board and BIOS properties, read once.
struct WmiBoardCache {
  // Tells that the queries were made, not that they succeeded.
  bool filled = false;
  std::string maker, product, bios_version, bios_date, socket, serial, part_number, version, smbios_version,
      smbios_major, smbios_minor;
};

std::mutex g_identity_mutex;
SensorProgramBoardCache g_sensor_board;  // guarded by g_identity_mutex
WmiBoardCache g_wmi_board;               // guarded by g_identity_mutex

// Takes the first non-empty hardware name and decides whether it names a monitoring chip or the
// board itself. The caller must hold g_identity_mutex, because g_sensor_board is written here
// without locking.
void FillSensorProgramCache(const AllSensorData& sensors) {
  VLOG_DEBUG(Vantorix::SENSORS, "Initializing LHM motherboard cache (one-time parsing)...");
  std::string name;
  for (const auto& sensor : sensors.motherboard_sensors) {
    if (!sensor.Hardware.empty()) {
      name = platform::SanitizeUtf8(sensor.Hardware);
      break;
    }
  }
  if (name.empty()) return;  // not done: the next read tries again

  // Only the comparisons use the upper-case copy; the cache keeps the name as reported.
  const std::string upper = ToUpperAscii(name);
  const auto any = [&upper](std::initializer_list<std::string_view> parts) {
    for (const auto part : parts) {
      if (Contains(upper, part)) return true;
    }
    return false;
  };
  SensorProgramBoardCache& cache = g_sensor_board;
  // Assumed true and cleared only in the final branch, where no chip pattern matched. The order of
  // the tests decides which chip family is logged, but the cached result is the same for each of
  // them.
  bool chip = true;
  if (any({"NUVOTON", "NCT6", "NCT5"})) {
    VLOG_DEBUG(Vantorix::SENSORS, "LHM detected Nuvoton SuperIO chip: {}", name);
  } else if (any({"IT87", "IT86", "ITE"})) {
    VLOG_INFO(Vantorix::SENSORS, "LHM detected ITE SuperIO chip: {}", name);
  } else if (any({"WINBOND", "W836", "W837"})) {
    VLOG_INFO(Vantorix::SENSORS, "LHM detected Winbond SuperIO chip: {}", name);
  } else if (any({"FINTEK", "F718", "F712"})) {
    VLOG_INFO(Vantorix::SENSORS, "LHM detected Fintek SuperIO chip: {}", name);
  } else if (any({"SMSC"})) {
    VLOG_INFO(Vantorix::SENSORS, "LHM detected SMSC SuperIO chip: {}", name);
  } else {
    chip = false;
    VLOG_INFO(Vantorix::SENSORS, "LHM detected motherboard: {} (from {} sensors)", name,
              sensors.motherboard_sensors.size());
  }
  // A chip name says nothing about the board, so it fills superio_chip alone and leaves board_name
  // and board_maker empty. FillMotherboardIdentity then has no board name to fall back on.
  if (chip) {
    cache.superio_detected = true;
    cache.superio_chip = name;
  } else {
    cache.board_name = name;
    if (Contains(upper, "MSI")) {
      cache.board_maker = "MSI";
    } else if (Contains(upper, "ASUS")) {
      cache.board_maker = "ASUS";
    } else if (Contains(upper, "GIGABYTE")) {
      cache.board_maker = "Gigabyte";
    } else if (Contains(upper, "ASROCK")) {
      cache.board_maker = "ASRock";
    } else if (Contains(upper, "BIOSTAR")) {
      cache.board_maker = "Biostar";
    } else if (Contains(upper, "EVGA")) {
      // For other makers the first word is used, with only its first letter in upper case: "ACME
      // Z1" gives "Acme". Requiring the blank past position 0 keeps maker non-empty, so maker[0]
      // exists. A name without a blank leaves the maker empty.
      cache.board_maker = "EVGA";
    } else if (const auto blank = name.find(' '); blank != std::string::npos && blank > 0) {
      std::string maker = name.substr(0, blank);
      maker = ToLowerAscii(maker);
      maker[0] = ToUpperAscii(maker[0]);
      cache.board_maker = maker;
    }
  }
  cache.done = true;
}

// The caller must hold g_identity_mutex. A property that could not be read is cached as "Unknown"
// too, so it is not queried again until ResetIdentityCaches clears the record.
void FillWmiCache() {
  WmiBoardCache& cache = g_wmi_board;
  if (cache.filled) {
    VLOG_DEBUG(Vantorix::SENSORS, "Using cached WMI motherboard data (no queries needed)");
    return;
  }
  VLOG_INFO(Vantorix::SENSORS, "Initializing WMI motherboard cache (one-time query)...");
  cache.maker = QueryWMIProperty("Win32_BaseBoard", "Manufacturer");
  cache.product = QueryWMIProperty("Win32_BaseBoard", "Product");
  cache.bios_version = QueryWMIProperty("Win32_BIOS", "SMBIOSBIOSVersion");
  cache.bios_date = QueryWMIProperty("Win32_BIOS", "ReleaseDate");
  cache.socket = QueryWMIProperty("Win32_Processor", "SocketDesignation");
  cache.serial = QueryWMIProperty("Win32_BaseBoard", "SerialNumber");
  cache.part_number = QueryWMIProperty("Win32_BaseBoard", "PartNumber");
  cache.version = QueryWMIProperty("Win32_BaseBoard", "Version");
  cache.smbios_version = QueryWMIProperty("Win32_BIOS", "SMBIOSBIOSVersion");
  cache.smbios_major = QueryWMIProperty("Win32_BIOS", "SMBIOSMajorVersion");
  cache.smbios_minor = QueryWMIProperty("Win32_BIOS", "SMBIOSMinorVersion");
  cache.filled = true;
  VLOG_DEBUG(Vantorix::SENSORS, "WMI motherboard cache initialized successfully");
}

// Leading blanks and a sign allowed, trailing characters ignored; nullopt
// when the text does not start with a number or leaves the 32-bit range.
std::optional<long> LeadingInt(const std::string& text) {
  // strtol sets errno on a range error but does not clear it on success, so an old ERANGE would
  // otherwise reject a good number.
  errno = 0;
  char* end = nullptr;
  const long value = std::strtol(text.c_str(), &end, 10);
  // end has not moved when no digits were read; this tells "abc" apart from a real 0.
  if (end == text.c_str()) return std::nullopt;
  // long is wider than int on some platforms, where a value beyond 32 bits raises no ERANGE; hence
  // the explicit limits.
  if (errno == ERANGE || value > INT_MAX || value < INT_MIN) return std::nullopt;
  return value;
}

}  // namespace

// Runs one query per call and reads the property from the first object only. Each failure is
// logged and answered with "Unknown", so callers need no error path. The text of a string property
// is returned as it is, even when empty.
std::string QueryWMIProperty(const std::string& wmi_class, const std::string& property) {
  const std::string what = wmi_class + "." + property;
  const auto result = platform::QueryWmiClass("ROOT\\CIMV2", wmi_class);
  if (result.status == platform::WmiStatus::kInvalidNamespace) {
    VLOG_WARN(Vantorix::SENSORS, "QueryWMIProperty: ConnectServer failed for {}", what);
    return kUnknown;
  }
  if (result.status != platform::WmiStatus::kOk) {
    VLOG_WARN(Vantorix::SENSORS, "QueryWMIProperty: ExecQuery failed for query: SELECT {} FROM {}", property,
              wmi_class);
    return kUnknown;
  }
  if (result.objects.empty()) {
    VLOG_WARN(Vantorix::SENSORS, "QueryWMIProperty: No results returned for {}", what);
    return kUnknown;
  }
  const platform::WmiValue* value = result.objects.front().Get(property);
  if (value == nullptr) {
    VLOG_WARN(Vantorix::SENSORS, "QueryWMIProperty: Failed to get property {}", what);
    return kUnknown;
  }
  // Only string values are accepted. Numbers are not converted: they end in the branches below and
  // give "Unknown".
  if (value->vt == platform::kVtBstr) {
    std::string text = platform::SanitizeUtf8(value->text);
    VLOG_INFO(Vantorix::SENSORS, "QueryWMIProperty: Successfully retrieved {} = {}", what, text);
    return text;
  }
  if (value->vt == platform::kVtNull) {
    VLOG_WARN(Vantorix::SENSORS, "QueryWMIProperty: Property {} is NULL", what);
  } else {
    VLOG_WARN(Vantorix::SENSORS, "QueryWMIProperty: Property {} has unexpected type: {}", what, value->vt);
  }
  return kUnknown;
}

// Accepts string and 32-bit number values; another type, a missing value or empty text gives
// "Unknown".
std::string ReadBiosRegistryValue(const std::string& value_name) {
  const auto value = platform::ReadBiosKeyValue(value_name);
  if (!value) return kUnknown;
  std::string answer;
  if (value->type == platform::kRegSz) {
    // Registry text can include its terminating NUL, so it is cut at the first one. If there is
    // none, find returns npos and substr keeps the whole text.
    answer = value->text.substr(0, value->text.find('\0'));
  } else if (value->type == platform::kRegDword) {
    answer = std::to_string(value->dword);
  } else {
    return kUnknown;
  }
  answer = platform::SanitizeUtf8(answer);
  return answer.empty() ? kUnknown : answer;
}

// Puts the day first in a date with slashes. Dates without a slash, or without exactly three
// non-empty parts, come back unchanged.
std::string FormatBiosDate(const std::string& date) {
  if (date.empty() || date.find('/') == std::string::npos) return date;
  std::vector<std::string> pieces;
  std::size_t start = 0;
  // start may equal the size after a trailing slash; substr then gives an empty piece, which is
  // skipped, and the loop ends.
  while (start <= date.size()) {
    const auto slash = date.find('/', start);
    const std::string piece = date.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
    if (!piece.empty()) pieces.push_back(piece);
    if (slash == std::string::npos) break;
    start = slash + 1;
  }
  if (pieces.size() != 3) return date;
  const auto first = LeadingInt(pieces[0]);
  const auto second = LeadingInt(pieces[1]);
  // A date whose parts are not numbers is left as it is.
  if (!first || !second) return date;
  // A first part below 13 is read as the month and swapped: "03/15/2024" becomes "15/03/2024",
  // while "15/03/2024" stays. "03/04/2024" becomes "04/03/2024", and a second call would swap it
  // back, so apply this once, to the raw text. The parts are joined as text, which keeps leading
  // zeros.
  if (*first < 13 || *second > 12) return pieces[1] + "/" + pieces[0] + "/" + pieces[2];
  return pieces[0] + "/" + pieces[1] + "/" + pieces[2];
}

// Each field takes the first source that knows it: the WMI properties, then the board name from
// the sensor program, then the BIOS registry key. Later sources fill gaps and do not overwrite a
// known value.
void FillMotherboardIdentity(MotherboardInfo& info, bool has_sensor_client, const AllSensorData& sensors) {
  SensorProgramBoardCache board;
  WmiBoardCache wmi;
  {
    // Two first reads at once must not both fill the caches.
    std::lock_guard lock(g_identity_mutex);
    // The sensor cache is tried again on later calls until it is done; the WMI cache fills on the
    // first call, with or without a sensor client.
    if (!g_sensor_board.done && has_sensor_client) FillSensorProgramCache(sensors);
    FillWmiCache();
    // Copies are taken under the lock, so the registry reads and logging below run without holding
    // it and a reset in another thread cannot change the values midway.
    board = g_sensor_board;
    wmi = g_wmi_board;
  }

  if (board.done) {
    info.superio_chip = board.superio_chip;
    if (!board.superio_detected && !board.board_name.empty()) {
      VLOG_INFO(Vantorix::SENSORS, "Using cached LHM motherboard data");
    }
  }

  info.manufacturer = wmi.maker;
  info.product = wmi.product;
  info.model = wmi.product;
  info.bios_version = wmi.bios_version;
  info.bios_date = wmi.bios_date;
  info.socket = wmi.socket;
  info.motherboard_serial = wmi.serial;
  info.motherboard_part_number = wmi.part_number;
  info.motherboard_version = wmi.version;
  info.smbios_version = wmi.smbios_version;
  info.smbios_major_version = wmi.smbios_major;
  info.smbios_minor_version = wmi.smbios_minor;
  // Makes empty fields "Unknown" too, so a reader sees one marker and the direct comparisons with
  // kUnknown further down hold.
  for (std::string* field :
       {&info.manufacturer, &info.product, &info.model, &info.bios_version, &info.bios_date, &info.socket,
        &info.motherboard_serial, &info.motherboard_part_number, &info.motherboard_version, &info.smbios_version,
        &info.smbios_major_version, &info.smbios_minor_version}) {
    if (field->empty()) *field = kUnknown;
  }

  if (board.done) {
    // product and model are set together here, as they were from WMI, so they do not name
    // different boards.
    if (IsUnknown(info.product) && !board.board_name.empty()) {
      info.product = board.board_name;
      info.model = board.board_name;
    }
    if (IsUnknown(info.manufacturer) && !board.board_maker.empty()) info.manufacturer = board.board_maker;
  }

  // Returns true only when it replaced the field, which lets a caller do follow-up work for a
  // registry value alone. The registry is not read for a field that is already known.
  const auto fallback = [](std::string& field, const char* value_name) {
    if (!IsUnknown(field)) return false;
    const std::string value = ReadBiosRegistryValue(value_name);
    if (IsUnknown(value)) return false;
    field = value;
    return true;
  };
  if (fallback(info.product, "BaseBoardProduct")) info.model = info.product;
  fallback(info.manufacturer, "BaseBoardManufacturer");
  fallback(info.motherboard_version, "BaseBoardVersion");
  fallback(info.bios_version, "BIOSVersion");
  // Only a date that came from the registry is rearranged; one from WMI keeps its own form.
  if (fallback(info.bios_date, "BIOSReleaseDate")) info.bios_date = FormatBiosDate(info.bios_date);
  fallback(info.smbios_version, "SMBIOSBIOSVersion");
  fallback(info.smbios_major_version, "BiosMajorRelease");
  fallback(info.smbios_minor_version, "BiosMinorRelease");

  // The last resort joins the two parts, so "3" and "2" give "3.2". It must follow the fallbacks
  // above, which may have just supplied either part.
  if (IsUnknown(info.smbios_version) && info.smbios_major_version != kUnknown &&
      info.smbios_minor_version != kUnknown) {
    info.smbios_version = info.smbios_major_version + "." + info.smbios_minor_version;
  }

  VLOG_DEBUG(Vantorix::SENSORS,
             "Motherboard static data: manufacturer={}, model={}, wmi_product={}, lhm_name={}, superio={}",
             info.manufacturer, info.product, wmi.product, board.board_name, board.superio_detected ? "true" : "false");
  if (board.superio_detected) {
    VLOG_DEBUG(Vantorix::SENSORS, "Using WMI for all motherboard static info (LHM detected SuperIO chip)");
  } else {
    VLOG_DEBUG(Vantorix::SENSORS, "Using WMI for all motherboard static info (standard approach)");
  }
}

// Clears both records under the same lock that guards filling them. The next
// FillMotherboardIdentity call queries WMI again and, with a sensor client, reads the board name
// anew.
void ResetIdentityCaches() {
  std::lock_guard lock(g_identity_mutex);
  g_sensor_board = {};
  g_wmi_board = {};
}

}  // namespace vantorix::hardware
