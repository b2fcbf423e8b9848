/*
 * Reads the firmware's SMBIOS table from sysfs and cuts it into structures, each a formatted area
 * followed by its strings. The accessors then read little-endian fields by their offset from the
 * start of the structure's header, and give 0 or nothing where Has finds no such field.
 */
#include "Platform/smbios.h"

#include "Platform/linux/sysfs_text.h"
#include "Platform/paths.h"

namespace vantorix::platform {

std::uint8_t SmbiosStructure::Byte(std::size_t offset) const {
  return Has(offset, 1) ? static_cast<std::uint8_t>(formatted[offset]) : 0;
}

std::uint16_t SmbiosStructure::Word(std::size_t offset) const {
  if (!Has(offset, 2)) return 0;
  // Low byte first: 0x34 0x12 gives 0x1234.
  return static_cast<std::uint16_t>(Byte(offset) | (Byte(offset + 1) << 8));
}

std::uint32_t SmbiosStructure::Dword(std::size_t offset) const {
  if (!Has(offset, 4)) return 0;
  return static_cast<std::uint32_t>(Word(offset)) | (static_cast<std::uint32_t>(Word(offset + 2)) << 16);
}

std::optional<std::string> SmbiosStructure::StringAt(std::size_t offset) const {
  const std::uint8_t index = Byte(offset);
  // The field holds a string number counted from 1; 0 means no string was given.
  if (index == 0 || index > strings.size()) return std::nullopt;
  return strings[index - 1];
}

std::vector<SmbiosStructure> ParseSmbiosTable(std::string_view table) {
  std::vector<SmbiosStructure> result;
  std::size_t at = 0;
  while (at + 4 <= table.size()) {
    const std::uint8_t type = static_cast<std::uint8_t>(table[at]);
    const std::uint8_t length = static_cast<std::uint8_t>(table[at + 1]);
    // The length includes the 4-byte header. With a wrong one the next structure cannot be found,
    // so parsing stops and keeps what it has.
    if (length < 4 || at + length > table.size()) break;
    SmbiosStructure s;
    s.type = type;
    s.handle = static_cast<std::uint16_t>(static_cast<std::uint8_t>(table[at + 2]) |
                                          (static_cast<std::uint8_t>(table[at + 3]) << 8));
    s.formatted = std::string(table.substr(at, length));
    // The string set ends with two NUL bytes.
    std::size_t p = at + length;
    bool terminated = false;
    // A structure without strings still has both NUL bytes.
    if (p + 1 < table.size() && table[p] == '\0' && table[p + 1] == '\0') {
      p += 2;
      terminated = true;
    } else {
      while (p < table.size()) {
        const std::size_t end = table.find('\0', p);
        if (end == std::string_view::npos) break;
        s.strings.emplace_back(table.substr(p, end - p));
        p = end + 1;
        // A NUL right after a string's own NUL ends the set: "ab\0cd\0\0" gives two strings.
        if (p < table.size() && table[p] == '\0') {
          ++p;
          terminated = true;
          break;
        }
      }
    }
    if (!terminated) break;
    result.push_back(std::move(s));
    // Type 127 marks the end of the table; it is kept in the result.
    if (type == 127) break;
    at = p;
  }
  return result;
}

std::optional<std::string> ReadSmbiosTable() {
  return linux_backend::ReadFileText(SysPath("sys/firmware/dmi/tables/DMI"), 1 << 20);
}

}  // namespace vantorix::platform
