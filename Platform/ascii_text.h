#pragma once
// ASCII text rules used by every layer: case folding, case-blind comparison,
// searching and trimming of names, keys, headers and command output. Only the
// 26 ASCII letters fold and only the six C white-space bytes trim; every other
// byte (UTF-8 sequences among them) passes unchanged, whatever the process
// locale. Prefix and suffix tests that need no folding are the standard
// starts_with and ends_with. All functions are pure and thread-safe.

#include <string>
#include <string_view>

namespace vantorix::platform {

// The C white space of the "C" locale: blank, tab, line feed, vertical tab,
// form feed, carriage return.
inline constexpr std::string_view kAsciiWhiteSpace = " \t\n\v\f\r";

constexpr char ToLowerAscii(char c) noexcept { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }
constexpr char ToUpperAscii(char c) noexcept { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }

std::string ToLowerAscii(std::string_view text);
std::string ToUpperAscii(std::string_view text);

// Equal when the texts differ in the case of ASCII letters only.
bool EqualsIgnoringCase(std::string_view a, std::string_view b) noexcept;
bool StartsWithIgnoringCase(std::string_view text, std::string_view prefix) noexcept;

// The standard's contains() is C++23.
bool Contains(std::string_view text, std::string_view part) noexcept;

// The text without leading and trailing kAsciiWhiteSpace.
std::string_view TrimWhiteSpace(std::string_view text) noexcept;

}  // namespace vantorix::platform
