#pragma once
// The fuzzer's input as the parsers take it.

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <utility>

namespace vantorix::fuzz {

inline std::string_view AsText(const std::uint8_t* data, std::size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

// The input cut at its first NUL byte: two texts for a parser that takes two
// (the second empty when there is no NUL).
inline std::pair<std::string_view, std::string_view> SplitAtNul(std::string_view text) {
  const auto nul = text.find('\0');
  if (nul == std::string_view::npos) return {text, {}};
  return {text.substr(0, nul), text.substr(nul + 1)};
}

}  // namespace vantorix::fuzz
