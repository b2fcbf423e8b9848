#pragma once
// The BIOS registry key (HARDWARE\DESCRIPTION\System\BIOS) as a read-only
// virtual key computed from SysPath("sys/class/dmi/id").
//
// Values: BaseBoardManufacturer, BaseBoardProduct, BaseBoardVersion,
// BIOSVendor, BIOSVersion, BIOSReleaseDate (as the firmware gives it,
// month first), SystemManufacturer, SystemProductName, SystemVersion,
// SystemFamily, SystemSKU (strings), BiosMajorRelease and BiosMinorRelease
// (numbers). A value whose attribute is missing does not exist; a machine
// without DMI has no values at all. Texts are passed on as the firmware gives
// them. Thread safety: stateless.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vantorix::platform {

inline constexpr std::uint32_t kRegSz = 1;
inline constexpr std::uint32_t kRegDword = 4;

struct BiosKeyValue {
  std::uint32_t type = kRegSz;
  std::string text;         // kRegSz
  std::uint32_t dword = 0;  // kRegDword
};

// nullopt when the value does not exist. Names compare without regard to case.
std::optional<BiosKeyValue> ReadBiosKeyValue(std::string_view value_name);

}  // namespace vantorix::platform
