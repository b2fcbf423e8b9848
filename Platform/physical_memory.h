#pragma once
// The memory-module class (in place of WMI's Win32_PhysicalMemory): one
// record per populated memory device, from SMBIOS type 17 structures.
// Properties the firmware leaves out are empty (null in WMI terms).
// Thread safety: stateless.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace vantorix::platform {

struct PhysicalMemoryRecord {
  std::optional<std::string> manufacturer;  // as the firmware writes it (a name or a JEDEC code)
  std::optional<std::string> part_number;
  std::optional<std::string> serial_number;
  std::optional<std::string> bank_label;
  std::optional<std::string> device_locator;
  std::optional<std::uint64_t> capacity_bytes;  // empty when the size is unknown
  std::uint32_t speed = 0;                      // MT/s, 0 unknown
  std::uint32_t configured_clock_speed = 0;
  std::uint32_t configured_voltage = 0;  // millivolts
  std::uint32_t max_voltage = 0;
  std::uint32_t min_voltage = 0;
  std::uint16_t memory_type = 0;         // the class's MemoryType (0: see smbios_memory_type)
  std::uint16_t smbios_memory_type = 0;  // SMBIOS memory type byte (26 = DDR4)
  std::uint16_t form_factor = 0;         // the class's FormFactor values (8 DIMM, 12 SODIMM)
};

// nullopt when the class is not available (no SMBIOS table).
std::optional<std::vector<PhysicalMemoryRecord>> QueryPhysicalMemory();

}  // namespace vantorix::platform
