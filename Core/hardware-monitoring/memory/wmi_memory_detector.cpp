/*
 * Converts the platform's physical-memory records into module records with display texts and sums
 * them up in one MemoryInfo. FillMemoryInfo calls DetectMemoryModules, which runs the query and
 * hands each record to BuildModule; that in turn uses the number-to-name functions and
 * ResolveManufacturer. The text "Unknown" is the common marker for a missing value, and later
 * steps compare against it to choose a fallback, so its spelling must stay the same throughout.
 * The only state between calls is the connected_ flag.
 */
#include "Core/hardware-monitoring/memory/wmi_memory_detector.h"

#include <set>

#include <fmt/format.h>

#include "Core/shared-utils/logger.h"
#include "Platform/physical_memory.h"

namespace vantorix::hardware {
namespace {

// The class is missing: the error a missing provider gives (WBEM_E_INVALID_CLASS).
constexpr unsigned kInvalidClass = 0x80041010u;

// An absent, empty or all-blank property comes back as "Unknown", so callers have one case to
// test. The trimming works on a view into the argument, and the result is a copy.
std::string PropertyText(const std::optional<std::string>& value) {
  if (!value) return "Unknown";
  std::string_view text = *value;
  const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  while (!text.empty() && blank(text.front())) text.remove_prefix(1);
  while (!text.empty() && blank(text.back())) text.remove_suffix(1);
  return text.empty() ? "Unknown" : std::string(text);
}

// A number without a row keeps its value in the text, for instance "Unknown (23)". That differs
// from plain "Unknown", so it does not set off the memory-type fallbacks in BuildModule.
std::string Named(std::uint16_t value, std::initializer_list<std::pair<std::uint16_t, const char*>> rows) {
  for (const auto& [key, name] : rows)
    if (key == value) return name;
  return "Unknown (" + std::to_string(value) + ")";
}

}  // namespace

// Sets the flag and nothing more; the query itself is made in DetectMemoryModules, so success here
// does not mean that modules can be read.
bool WMIMemoryDetector::Initialize() {
  connected_ = true;
  return true;
}

std::string WMIMemoryDetector::FormatSpeed(std::uint32_t mhz) {
  return mhz == 0 ? "Unknown" : std::to_string(mhz) + " MHz";
}

// The numbering differs from the SMBIOS one below: DDR is 20 here and 18 there, so the two tables
// cannot stand in for each other. Only 0 gives the plain "Unknown" that lets BuildModule go on to
// the SMBIOS value.
std::string WMIMemoryDetector::MemoryTypeToString(std::uint16_t v) {
  return Named(v, {{0, "Unknown"},
                   {1, "Other"},
                   {2, "DRAM"},
                   {3, "Synchronous DRAM"},
                   {4, "Cache DRAM"},
                   {5, "EDO"},
                   {6, "EDRAM"},
                   {7, "VRAM"},
                   {8, "SRAM"},
                   {9, "RAM"},
                   {10, "ROM"},
                   {11, "Flash"},
                   {12, "EEPROM"},
                   {13, "FEPROM"},
                   {14, "EPROM"},
                   {15, "CDRAM"},
                   {16, "3DRAM"},
                   {17, "SDRAM"},
                   {18, "SGRAM"},
                   {19, "RDRAM"},
                   {20, "DDR"},
                   {21, "DDR2"},
                   {22, "DDR2 FB-DIMM"},
                   {24, "DDR3"},
                   {25, "FBD2"},
                   {26, "DDR4"},
                   {27, "LPDDR"},
                   {28, "LPDDR2"},
                   {29, "LPDDR3"},
                   {30, "LPDDR4"},
                   {31, "Logical non-volatile device"},
                   {32, "HBM"},
                   {33, "HBM2"},
                   {34, "DDR5"},
                   {35, "LPDDR5"}});
}

// Here 2 is the plain "Unknown", which sends BuildModule on to the part number.
std::string WMIMemoryDetector::SmbiosMemoryTypeToString(std::uint16_t v) {
  return Named(v, {{1, "Other"},   {2, "Unknown"}, {3, "DRAM"},    {4, "EDRAM"},
                   {5, "VRAM"},    {6, "SRAM"},    {7, "RAM"},     {8, "ROM"},
                   {9, "Flash"},   {10, "EEPROM"}, {11, "FEPROM"}, {12, "EPROM"},
                   {13, "CDRAM"},  {14, "3DRAM"},  {15, "SDRAM"},  {16, "SGRAM"},
                   {17, "RDRAM"},  {18, "DDR"},    {19, "DDR2"},   {20, "DDR2 FB-DIMM"},
                   {24, "DDR3"},   {25, "FBD2"},   {26, "DDR4"},   {27, "LPDDR"},
                   {28, "LPDDR2"}, {29, "LPDDR3"}, {30, "LPDDR4"}, {31, "Logical non-volatile device"},
                   {32, "HBM"},    {33, "HBM2"},   {34, "DDR5"},   {35, "LPDDR5"},
                   {36, "HBM3"}});
}

std::string WMIMemoryDetector::FormFactorToString(std::uint16_t v) {
  return Named(v, {{0, "Unknown"},     {1, "Other"},  {2, "SIP"},   {3, "DIP"},   {4, "ZIP"},    {5, "SOJ"},
                   {6, "Proprietary"}, {7, "SIMM"},   {8, "DIMM"},  {9, "TSOP"},  {10, "PGA"},   {11, "RIMM"},
                   {12, "SODIMM"},     {13, "SRIMM"}, {14, "SMD"},  {15, "SSMP"}, {16, "QFP"},   {17, "TQFP"},
                   {18, "SOIC"},       {19, "LCC"},   {20, "PLCC"}, {21, "BGA"},  {22, "FPBGA"}, {23, "LGA"}});
}

// The part number must be read before the maker and the memory type, since both fall back on it.
MemoryModuleInfo WMIMemoryDetector::BuildModule(const platform::PhysicalMemoryRecord& r, std::int32_t module_number) {
  MemoryModuleInfo m;
  m.module_number = module_number;
  const std::string raw_maker = PropertyText(r.manufacturer);
  m.part_number = PropertyText(r.part_number);
  m.manufacturer = ResolveManufacturer(raw_maker, m.part_number);
  const std::string serial = PropertyText(r.serial_number);
  // A serial number of zeros alone, such as "00000000", is a placeholder and is shown as "N/A",
  // like a missing one.
  m.serial_number = (serial == "Unknown" || serial.find_first_not_of('0') == std::string::npos) ? "N/A" : serial;
  m.bank_label = PropertyText(r.bank_label);
  // A capacity the firmware does not state counts 0 for this module only.
  m.capacity_bytes = r.capacity_bytes.value_or(0);
  // Divides by 2^30 and rounds to whole GB: 17179869184 bytes give "16 GB".
  m.capacity = m.capacity_bytes == 0 ? "Unknown"
                                     : fmt::format("{:.0f} GB", static_cast<double>(m.capacity_bytes) / 1073741824.0);
  m.speed_mhz = r.speed;
  m.rated_speed = FormatSpeed(m.speed_mhz);
  // Without a configured clock the module is taken to run at its rated speed.
  m.configured_speed_mhz = r.configured_clock_speed != 0 ? r.configured_clock_speed : m.speed_mhz;
  m.configured_speed = FormatSpeed(m.configured_speed_mhz);

  std::string type = MemoryTypeToString(r.memory_type);
  // Three sources in turn: the memory type, the SMBIOS type if it is not 0, then hints in the part
  // number. For example, "F4-3200C16" gives DDR4 when both numbers tell nothing.
  if (type == "Unknown" && r.smbios_memory_type != 0) type = SmbiosMemoryTypeToString(r.smbios_memory_type);
  if (type == "Unknown" && !m.part_number.empty()) {
    const std::string& p = m.part_number;
    if (p.find("DDR5") != std::string::npos || p.starts_with("F5-"))
      type = "DDR5";
    else if (p.find("DDR4") != std::string::npos || p.starts_with("F4-"))
      type = "DDR4";
    else if (p.find("DDR3") != std::string::npos)
      type = "DDR3";
    else if (p.find("DDR2") != std::string::npos)
      type = "DDR2";
  }
  m.memory_type = type;
  m.form_factor = FormFactorToString(r.form_factor);

  // The configured voltage is preferred to the maximum. Both are in millivolts: 1200 becomes 1.2
  // and is shown as "1.20V".
  const std::uint32_t millivolts = r.configured_voltage != 0 ? r.configured_voltage : r.max_voltage;
  m.voltage_volts = millivolts / 1000.0;
  m.voltage = millivolts == 0 ? "Unknown" : fmt::format("{:.2f}V", m.voltage_volts);
  return m;
}

std::vector<MemoryModuleInfo> WMIMemoryDetector::DetectMemoryModules() {
  if (!connected_ && !Initialize()) return {};
  const auto records = platform::QueryPhysicalMemory();
  // A failed query is logged, whereas a successful one without records gives an empty list
  // silently. Callers see an empty vector in both cases.
  if (!records) {
    VLOG_ERROR(Vantorix::SENSORS, "Query for Win32_PhysicalMemory failed. Error code = 0x{:x}", kInvalidClass);
    return {};
  }
  std::vector<MemoryModuleInfo> modules;
  std::int32_t number = 0;
  for (const auto& record : *records) modules.push_back(BuildModule(record, ++number));
  return modules;
}

bool WMIMemoryDetector::FillMemoryInfo(MemoryInfo& info) {
  std::vector<MemoryModuleInfo> modules = DetectMemoryModules();
  if (modules.empty()) return false;
  std::uint64_t total = 0;
  std::set<std::string> banks;
  for (const auto& m : modules) {
    total += m.capacity_bytes;
    // Modules without a label are left out so that "Unknown" is not counted as a bank.
    if (!m.bank_label.empty() && m.bank_label != "Unknown") banks.insert(m.bank_label);
  }
  info.module_count = static_cast<std::int32_t>(modules.size());
  // Bytes to MB: 17179869184 >> 20 is 16384. The sum is kept in 64 bits until after the shift.
  info.total_mb = static_cast<std::int32_t>(total >> 20);
  // The first module in the enumeration stands for the whole set; mixed modules are told apart
  // only in the list.
  info.memory_type = modules.front().memory_type;
  info.memory_speed = modules.front().rated_speed;
  info.memory_manufacturer = modules.front().manufacturer;
  info.memory_form_factor = modules.front().form_factor;
  // Distinct labels are counted, so four modules labelled "BANK 0" and "BANK 1" in pairs give 2.
  // Without labels each module counts as a bank.
  info.bank_count = banks.empty() ? info.module_count : static_cast<std::int32_t>(banks.size());
  // Must stay last, as the lines above still read from modules, which is empty of use after the
  // move.
  info.modules = std::move(modules);
  return true;
}

}  // namespace vantorix::hardware
