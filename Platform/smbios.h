#pragma once
// A small reader of the SMBIOS structure table
// (SysPath("sys/firmware/dmi/tables/DMI")).
// Thread safety: stateless.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vantorix::platform {

struct SmbiosStructure {
  std::uint8_t type = 0;
  std::uint16_t handle = 0;
  std::string formatted;             // the formatted area, header included
  std::vector<std::string> strings;  // the string set; string n is strings[n - 1]

  bool Has(std::size_t offset, std::size_t size) const { return offset + size <= formatted.size(); }
  std::uint8_t Byte(std::size_t offset) const;   // 0 when outside the formatted area
  std::uint16_t Word(std::size_t offset) const;  // little-endian
  std::uint32_t Dword(std::size_t offset) const;
  // The string a byte at offset refers to; nullopt for index 0, a missing
  // string or an offset outside the formatted area.
  std::optional<std::string> StringAt(std::size_t offset) const;
};

// Structures in table order, up to the end-of-table structure or the first
// malformed one.
std::vector<SmbiosStructure> ParseSmbiosTable(std::string_view table);

// The raw table; nullopt when the firmware provides none.
std::optional<std::string> ReadSmbiosTable();

}  // namespace vantorix::platform
