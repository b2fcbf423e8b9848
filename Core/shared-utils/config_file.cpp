// Reading and canonical writing of the configuration text.

#include <algorithm>

#include <fmt/format.h>

#include "Core/shared-utils/config_manager.h"
#include "Core/shared-utils/config_template.h"
#include "Core/shared-utils/config_text.h"

namespace Vantorix {

ConfigValues ParseConfigText(std::string_view text, std::vector<std::string>& warnings) {
  ConfigValues values;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    // A last line without LF runs to the end of the text; start then becomes size + 1, which ends
    // the loop.
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(start, end - start);
    start = end + 1;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    const std::string_view trimmed = TrimWhiteSpace(line);
    if (trimmed.empty() || trimmed.front() == '#') continue;
    const auto eq = trimmed.find('=');
    if (eq == std::string_view::npos) {
      warnings.push_back(fmt::format("Ignoring malformed config line: '{}'.", line));
      continue;
    }
    const std::string_view key = TrimWhiteSpace(trimmed.substr(0, eq));
    if (key.empty()) {
      warnings.emplace_back("Skipping config entry with empty key.");
      continue;
    }
    // A later duplicate wins: "port=1" followed by "PORT = 2" leaves PORT with "2". "KEY=" stores
    // an empty value, which counts as given, so the canonical file keeps it empty instead of
    // writing the default.
    values[ToUpperAscii(key)] = std::string(TrimWhiteSpace(trimmed.substr(eq + 1)));
  }
  return values;
}

// Works on its own copy because each key found in the template is erased from it, which leaves the
// custom keys at the end. Keys must already be upper-case, or the lookup misses them.
std::vector<std::string> BuildCanonicalLines(ConfigValues values) {
  std::vector<std::string> lines;
  lines.reserve(ConfigTemplate().size());
  for (const ConfigTemplateRow& row : ConfigTemplate()) {
    switch (row.kind) {
      case ConfigRowKind::Comment:
        lines.emplace_back(row.text);
        break;
      case ConfigRowKind::Blank:
        lines.emplace_back();
        break;
      case ConfigRowKind::Key: {
        const std::string key = ToUpperAscii(row.text);
        auto it = values.find(key);
        if (it == values.end()) {
          lines.push_back(fmt::format("{}={}", row.text, row.default_value));
        } else {
          lines.push_back(fmt::format("{}={}", row.text, it->second));
          values.erase(it);
        }
        break;
      }
    }
  }
  if (!values.empty()) {
    // The map has no fixed order; sorting makes equal values give the same file.
    std::vector<std::pair<std::string, std::string>> custom(values.begin(), values.end());
    std::sort(custom.begin(), custom.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    lines.emplace_back();
    // The header starts with '#', so the next read skips it and repeated rewrites do not pile it
    // up.
    lines.emplace_back(kCustomOverridesHeader);
    for (const auto& [key, value] : custom) lines.push_back(fmt::format("{}={}", key, value));
  }
  return lines;
}

// No digits and out of range both become nullopt; "12abc" gives 12.
std::optional<std::int32_t> ParseInt32(std::string_view text) {
  const auto result = ToInt32(text);
  if (result.status != NumberStatus::Ok) return std::nullopt;
  return result.value;
}

}  // namespace Vantorix
