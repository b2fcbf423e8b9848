/*
 * Reads single DMI attributes from sysfs as trimmed text, and splits the BIOS date into checked
 * numbers.
 */
#include "Platform/linux/dmi_id.h"

#include <charconv>

#include "Platform/linux/sysfs_text.h"
#include "Platform/paths.h"

namespace vantorix::platform::linux_backend {

std::optional<std::string> ReadDmiId(std::string_view attribute) {
  auto text = ReadFileText(SysPath("sys/class/dmi/id") / std::string(attribute), 4096);
  if (!text) return std::nullopt;
  while (!text->empty() && (text->back() == '\n' || text->back() == '\r' || text->back() == ' ')) text->pop_back();
  return text;
}

std::optional<DmiDate> ParseDmiDate(std::string_view text) {
  DmiDate date;
  int* parts[3] = {&date.month, &date.day, &date.year};
  for (int i = 0; i < 3; ++i) {
    const auto slash = text.find('/');
    // The first two pieces must be followed by a slash and the third must not, so "06/2021" and
    // "06/14/2021/1" both fail.
    if ((i < 2) != (slash != std::string_view::npos)) return std::nullopt;
    const std::string_view piece = text.substr(0, slash);
    const auto [ptr, ec] = std::from_chars(piece.data(), piece.data() + piece.size(), *parts[i]);
    // Each piece must be all number: "06/14/2021" gives 6, 14 and 2021, while "06/14/2021 " fails
    // on its trailing blank.
    if (ec != std::errc() || ptr != piece.data() + piece.size() || piece.empty()) return std::nullopt;
    text = slash == std::string_view::npos ? std::string_view() : text.substr(slash + 1);
  }
  // The year bound also rejects two-digit years such as "99".
  if (date.month < 1 || date.month > 12 || date.day < 1 || date.day > 31 || date.year < 1900) return std::nullopt;
  return date;
}

}  // namespace vantorix::platform::linux_backend
