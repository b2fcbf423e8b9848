#include "Core/shared-utils/json_writer.h"

#include <cmath>

#include <fmt/format.h>

#include "Platform/utf8.h"

namespace Vantorix {
namespace {

void AppendEscaped(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  const std::string clean = vantorix::platform::SanitizeUtf8(text);
  out.reserve(out.size() + clean.size() + 2);
  for (const char c : clean) {
    const auto byte = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (byte < 0x20) {
      out += "\\u00";
      out += kHex[byte >> 4];
      out += kHex[byte & 0x0F];
    } else {
      out += c;
    }
  }
}

}  // namespace

std::string JsonEscape(std::string_view text) {
  std::string out;
  AppendEscaped(out, text);
  return out;
}

void AppendJsonString(std::string& out, std::string_view text) {
  out += '"';
  AppendEscaped(out, text);
  out += '"';
}

std::string JsonString(std::string_view text) {
  std::string out;
  AppendJsonString(out, text);
  return out;
}

// fmt formats floating point without the locale unless asked with 'L'.
std::string JsonNumber(double value, std::string_view non_finite) {
  if (!std::isfinite(value)) return std::string(non_finite);
  return fmt::format("{}", value);
}

std::string JsonNumberG(double value, int significant_digits, std::string_view non_finite) {
  if (!std::isfinite(value)) return std::string(non_finite);
  return fmt::format("{:.{}g}", value, significant_digits < 0 ? 6 : significant_digits);
}

std::string JsonNumberFixed(double value, int decimals, std::string_view non_finite) {
  if (!std::isfinite(value)) return std::string(non_finite);
  return fmt::format("{:.{}f}", value, decimals < 0 ? 0 : decimals);
}

}  // namespace Vantorix
