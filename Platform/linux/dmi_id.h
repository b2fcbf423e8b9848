#pragma once
// Reading of SysPath("sys/class/dmi/id") attributes, shared by the Linux
// backends of the BIOS key and the board classes (not a facility of its own).

#include <optional>
#include <string>
#include <string_view>

namespace vantorix::platform::linux_backend {

// The attribute's text without trailing blanks and line end; nullopt when
// the attribute (or the whole DMI folder) is missing or unreadable.
std::optional<std::string> ReadDmiId(std::string_view attribute);

// "MM/DD/YYYY" (the kernel's bios_date) as its three numbers; nullopt when malformed.
struct DmiDate {
  int month = 0;
  int day = 0;
  int year = 0;
};
std::optional<DmiDate> ParseDmiDate(std::string_view text);

}  // namespace vantorix::platform::linux_backend
