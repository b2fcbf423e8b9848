/*
 * Lists installed memory modules from the firmware's SMBIOS table. QueryPhysicalMemory walks the
 * parsed structures, keeps memory devices (type 17) with a nonzero size and reads each field at
 * its fixed offset. Nullopt means there was no table to read; an empty vector means no module was
 * found in it.
 */
#include "Platform/physical_memory.h"

#include "Platform/smbios.h"
#include "Platform/utf8.h"

namespace vantorix::platform {
namespace {

// SMBIOS form factors to the class's values.
std::uint16_t FormFactor(std::uint8_t smbios) {
  switch (smbios) {
    case 0x01:
      return 1;  // Other
    case 0x02:
      return 0;  // Unknown
    case 0x03:
      return 7;  // SIMM
    case 0x04:
      return 2;  // SIP
    case 0x06:
      return 3;  // DIP
    case 0x07:
      return 4;  // ZIP
    case 0x08:
      return 6;  // Proprietary card
    case 0x09:
      return 8;  // DIMM
    case 0x0A:
      return 9;  // TSOP
    case 0x0C:
      return 11;  // RIMM
    case 0x0D:
      return 12;  // SODIMM
    case 0x0E:
      return 13;  // SRIMM
    default:
      // Codes not listed above become Other, while 0 stays Unknown.
      return smbios == 0 ? 0 : 1;
  }
}

std::optional<std::string> SmbiosText(const SmbiosStructure& s, std::size_t offset) {
  auto text = s.StringAt(offset);
  if (text) text = SanitizeUtf8(*text);
  return text;
}

}  // namespace

std::optional<std::vector<PhysicalMemoryRecord>> QueryPhysicalMemory() {
  const auto table = ReadSmbiosTable();
  if (!table) return std::nullopt;
  std::vector<PhysicalMemoryRecord> records;
  for (const SmbiosStructure& s : ParseSmbiosTable(*table)) {
    if (s.type != 17 || !s.Has(0x0C, 2)) continue;
    const std::uint16_t size = s.Word(0x0C);
    if (size == 0) continue;  // empty slot: not a module
    PhysicalMemoryRecord r;
    // 0x7FFF says the size does not fit the word; the dword at 0x1C then holds megabytes in its
    // low 31 bits. 32768 MB becomes 2^35 bytes, which is why the value is widened to 64 bits
    // before the shift.
    if (size == 0x7FFF && s.Has(0x1C, 4)) {
      r.capacity_bytes = static_cast<std::uint64_t>(s.Dword(0x1C) & 0x7FFFFFFF) << 20;
    } else if (size != 0xFFFF && size != 0x7FFF) {
      // The top bit picks the unit: 0x4000 is 16384 MB, or 16 GiB, and 0x8200 is 512 KB. 0xFFFF
      // means unknown, so the module is still listed but its capacity is not set.
      const std::uint64_t amount = size & 0x7FFF;
      r.capacity_bytes = (size & 0x8000) ? amount << 10 : amount << 20;
    }
    r.form_factor = FormFactor(s.Byte(0x0E));
    r.device_locator = SmbiosText(s, 0x10);
    r.bank_label = SmbiosText(s, 0x11);
    r.smbios_memory_type = s.Byte(0x12);
    r.speed = s.Word(0x15);
    // 0xFFFF says the speed does not fit the word and is found in the dword further on; the
    // configured speed below works alike.
    if (r.speed == 0xFFFF) r.speed = s.Dword(0x54);
    r.manufacturer = SmbiosText(s, 0x17);
    r.serial_number = SmbiosText(s, 0x18);
    r.part_number = SmbiosText(s, 0x1A);
    r.configured_clock_speed = s.Word(0x20);
    if (r.configured_clock_speed == 0xFFFF) r.configured_clock_speed = s.Dword(0x58);
    r.min_voltage = s.Word(0x22);
    r.max_voltage = s.Word(0x24);
    r.configured_voltage = s.Word(0x26);
    records.push_back(std::move(r));
  }
  return records;
}

}  // namespace vantorix::platform
