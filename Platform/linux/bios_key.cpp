/*
 * Answers lookups of BIOS registry value names from the kernel's DMI attributes. Text values come
 * from a name-to-attribute table, while the two release numbers are cut out of bios_release and
 * returned as DWORDs. An unknown name, a missing attribute and an unparsable number all give an
 * empty result.
 */
#include "Platform/bios_key.h"

#include <charconv>

#include "Platform/ascii_text.h"
#include "Platform/linux/dmi_id.h"

namespace vantorix::platform {
namespace {

// "major.minor" of the kernel's bios_release.
std::optional<std::uint32_t> ReleasePart(int which) {
  // With "5.17", which 0 yields 5 and which 1 yields 17.
  const auto release = linux_backend::ReadDmiId("bios_release");
  if (!release) return std::nullopt;
  const auto dot = release->find('.');
  // Without a dot neither part is returned, not even the major number.
  if (dot == std::string::npos) return std::nullopt;
  const std::string_view part =
      which == 0 ? std::string_view(*release).substr(0, dot) : std::string_view(*release).substr(dot + 1);
  std::uint32_t value = 0;
  const auto [ptr, ec] = std::from_chars(part.data(), part.data() + part.size(), value);
  // The whole part must be digits: "5.17.2" leaves "17.2" for the minor number, which is rejected,
  // while the major number is still 5.
  if (ec != std::errc() || ptr != part.data() + part.size()) return std::nullopt;
  return value;
}

}  // namespace

std::optional<BiosKeyValue> ReadBiosKeyValue(std::string_view value_name) {
  static constexpr std::pair<std::string_view, std::string_view> kStrings[] = {
      {"BaseBoardManufacturer", "board_vendor"},
      {"BaseBoardProduct", "board_name"},
      {"BaseBoardVersion", "board_version"},
      {"BIOSVendor", "bios_vendor"},
      {"BIOSVersion", "bios_version"},
      {"BIOSReleaseDate", "bios_date"},
      {"SystemManufacturer", "sys_vendor"},
      {"SystemProductName", "product_name"},
      {"SystemVersion", "product_version"},
      {"SystemFamily", "product_family"},
      {"SystemSKU", "product_sku"},
  };
  for (const auto& [name, attribute] : kStrings) {
    // Names are compared without regard to case, and the first match settles the lookup.
    if (!EqualsIgnoringCase(value_name, name)) continue;
    auto text = linux_backend::ReadDmiId(attribute);
    if (!text) return std::nullopt;
    BiosKeyValue value;
    value.text = std::move(*text);
    return value;
  }
  for (int which : {0, 1}) {
    // The two release names are absent from the table above because their values are numbers, not
    // text.
    if (!EqualsIgnoringCase(value_name, which == 0 ? "BiosMajorRelease" : "BiosMinorRelease")) continue;
    const auto number = ReleasePart(which);
    if (!number) return std::nullopt;
    BiosKeyValue value;
    value.type = kRegDword;
    value.dword = *number;
    return value;
  }
  return std::nullopt;
}

}  // namespace vantorix::platform
