/*
 * Converts the number at the start of a text into a 32-bit integer or a double, together with a
 * status. Both integer conversions share one scan that collects sign and magnitude in 64 bits,
 * then apply their own range; the double goes through from_chars. The value is 0 whenever the
 * status is not Ok.
 */
#include "Core/shared-utils/config_text.h"

#include <charconv>
#include <limits>

namespace Vantorix {
namespace {

bool IsCSpace(char c) { return vantorix::platform::kAsciiWhiteSpace.find(c) != std::string_view::npos; }

struct Magnitude {
  bool digits = false;
  bool negative = false;
  bool overflow = false;  // beyond 64 bits
  std::uint64_t value = 0;
};

Magnitude ReadMagnitude(std::string_view text) {
  Magnitude m;
  std::size_t i = 0;
  while (i < text.size() && IsCSpace(text[i])) ++i;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) m.negative = text[i++] == '-';
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
    m.digits = true;
    const unsigned digit = static_cast<unsigned>(text[i] - '0');
    // Tests before multiplying, so the product cannot wrap: 18446744073709551615 still fits, while
    // a last digit of 6 sets overflow. After that the value means nothing, so callers test the
    // flag first.
    if (m.value > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) {
      m.overflow = true;
    } else {
      m.value = m.value * 10 + digit;
    }
  }
  return m;
}

}  // namespace

SignedResult ToInt32(std::string_view text) {
  const Magnitude m = ReadMagnitude(text);
  if (!m.digits) return {};
  // The negative side reaches one further: "-2147483648" is Ok, "2147483648" is out of range.
  const std::uint64_t limit = m.negative ? 2147483648ULL : 2147483647ULL;
  if (m.overflow || m.value > limit) return {NumberStatus::OutOfRange, 0};
  const std::int64_t signed_value =
      m.negative ? -static_cast<std::int64_t>(m.value) : static_cast<std::int64_t>(m.value);
  return {NumberStatus::Ok, static_cast<std::int32_t>(signed_value)};
}

UnsignedResult ToUInt32(std::string_view text) {
  const Magnitude m = ReadMagnitude(text);
  if (!m.digits) return {};
  // The range applies to the magnitude, before the sign: "-4294967295" passes and wraps to 1.
  if (m.overflow || m.value > std::numeric_limits<std::uint32_t>::max()) return {NumberStatus::OutOfRange, 0};
  const auto magnitude = static_cast<std::uint32_t>(m.value);
  return {NumberStatus::Ok, m.negative ? static_cast<std::uint32_t>(0u - magnitude) : magnitude};
}

DoubleResult ToDouble(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size() && IsCSpace(text[i])) ++i;
  // from_chars takes one '-' itself; strtod also takes one '+'.
  if (i < text.size() && text[i] == '+') {
    ++i;
    // Without this test from_chars would accept "+-1" as -1.
    if (i < text.size() && text[i] == '-') return {};
  }
  double value = 0;
  const auto result = std::from_chars(text.data() + i, text.data() + text.size(), value);
  if (result.ec == std::errc::invalid_argument) return {};
  if (result.ec == std::errc::result_out_of_range) return {NumberStatus::OutOfRange, 0};
  return {NumberStatus::Ok, value};
}

}  // namespace Vantorix
