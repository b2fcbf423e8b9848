#pragma once
// The built-in template of vantorix.conf: 112 rows of comments, blank lines and
// keys with their defaults, in the order the canonical file is written.

#include <span>
#include <string_view>

namespace Vantorix {

enum class ConfigRowKind { Comment = 0, Blank = 1, Key = 2 };

struct ConfigTemplateRow {
  ConfigRowKind kind;
  std::string_view text;           // Comment: the whole line; Key: the key
  std::string_view default_value;  // Key only
};

std::span<const ConfigTemplateRow> ConfigTemplate();

inline constexpr std::string_view kCustomOverridesHeader =
    "# === Custom overrides preserved from previous versions ===";

}  // namespace Vantorix
