#include "Core/service-engine/update/update_version.h"

#include <charconv>
#include <optional>
#include <tuple>

namespace Vantorix {
namespace {

// An optional '-' and decimal digits from the start of the text, up to the
// first other character; nothing when no digit follows or the value does
// not fit 32 bits.
std::optional<std::int32_t> ReadNumber(std::string_view text) {
  std::size_t digits_at = text.starts_with('-') ? 1 : 0;
  if (digits_at >= text.size() || text[digits_at] < '0' || text[digits_at] > '9') return std::nullopt;
  std::int32_t value = 0;
  const auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc()) return std::nullopt;
  return value;
}

}  // namespace

ParsedVersion ParseVersion(std::string_view text) {
  ParsedVersion version;
  version.text = std::string(text);
  const std::size_t plus = text.find('+');
  std::string_view core = text;
  if (plus != std::string_view::npos) {
    core = text.substr(0, plus);
    if (const auto build = ReadNumber(text.substr(plus + 1))) version.build = *build;
  }
  version.core = std::string(core);
  std::int32_t* fields[] = {&version.major, &version.minor, &version.patch};
  std::size_t start = 0;
  for (std::int32_t* field : fields) {
    if (start > core.size()) break;
    const std::size_t dot = core.find('.', start);
    const std::string_view segment = core.substr(start, dot == std::string_view::npos ? dot : dot - start);
    if (const auto number = ReadNumber(segment)) *field = *number;
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return version;
}

bool IsNewerVersion(std::string_view manifest_version, std::string_view installed_version) {
  const ParsedVersion a = ParseVersion(manifest_version);
  const ParsedVersion b = ParseVersion(installed_version);
  if (std::tie(a.major, a.minor, a.patch) != std::tie(b.major, b.minor, b.patch)) {
    return std::tie(a.major, a.minor, a.patch) > std::tie(b.major, b.minor, b.patch);
  }
  if (a.core == b.core) return a.build > b.build;
  // std::string compares its chars as unsigned bytes (char_traits<char>::lt),
  // and a longer text with the other as its prefix compares greater.
  return a.core.compare(b.core) > 0;
}

}  // namespace Vantorix
