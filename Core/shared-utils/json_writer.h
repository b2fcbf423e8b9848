#pragma once
// The one escaper and number formatter for JSON written by hand.
//
// Strings: the text is made valid UTF-8 first (SanitizeUtf8), then '"' and
// '\' are escaped and every byte below 0x20 becomes \u00XX; all other UTF-8 is
// kept as it is. Numbers: always the C locale ('.' as decimal point, no
// grouping); a NaN or infinity is written as `non_finite` ("null" unless the
// caller says otherwise), since JSON has no such numbers.
// Integers need nothing of this: fmt::format("{}", n) is locale-independent.

#include <string>
#include <string_view>
#include <vector>

namespace Vantorix {

// Escaped text without the surrounding quotes.
std::string JsonEscape(std::string_view text);
// Appends '"' + escaped text + '"'.
void AppendJsonString(std::string& out, std::string_view text);
// '"' + escaped text + '"'.
std::string JsonString(std::string_view text);
// Appends '[' + the quoted, escaped texts joined by ',' + ']'.
void AppendJsonStringArray(std::string& out, const std::vector<std::string>& items);

// Shortest text that reads back as the same double (0.1, 1, 1e+20).
std::string JsonNumber(double value, std::string_view non_finite = "null");
// printf "%.*g" (6 significant digits by default, as "%g").
std::string JsonNumberG(double value, int significant_digits = 6, std::string_view non_finite = "null");
// printf "%.*f".
std::string JsonNumberFixed(double value, int decimals, std::string_view non_finite = "null");

}  // namespace Vantorix
