#pragma once
// Small text rules shared by the configuration reader and the settings parser:
// ASCII case folding and C white space (the platform's ASCII rules), and
// locale-independent number conversion with the C library's rules (leading
// white space and a sign accepted, conversion stops at the first character
// that is not part of the number).

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "Platform/ascii_text.h"

namespace Vantorix {

using vantorix::platform::ToLowerAscii;
using vantorix::platform::ToUpperAscii;
using vantorix::platform::TrimWhiteSpace;

enum class NumberStatus { Ok, NoDigits, OutOfRange };

struct SignedResult {
  NumberStatus status = NumberStatus::NoDigits;
  std::int32_t value = 0;
};
struct UnsignedResult {
  NumberStatus status = NumberStatus::NoDigits;
  std::uint32_t value = 0;
};
struct DoubleResult {
  NumberStatus status = NumberStatus::NoDigits;
  double value = 0;
};

// strtol into 32 bits.
SignedResult ToInt32(std::string_view text);
// strtoul into 32 bits: a leading '-' negates with wrap-around ("-1" -> 4294967295).
UnsignedResult ToUInt32(std::string_view text);
// strtod in the C locale.
DoubleResult ToDouble(std::string_view text);

}  // namespace Vantorix
