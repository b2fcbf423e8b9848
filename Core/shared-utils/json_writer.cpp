// The number half of json_writer.h; the strings are in json_string.cpp.
#include "Core/shared-utils/json_writer.h"

#include <cmath>

#include <fmt/format.h>

namespace Vantorix {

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
