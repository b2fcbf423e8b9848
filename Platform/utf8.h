#pragma once
// Text conversions used by every layer.
//
// SanitizeUtf8 is the one place where outside text (process names, DMI and
// SMART strings, file names, command output) becomes valid UTF-8 before it
// reaches a log message, a protobuf string field or JSON: every invalid,
// truncated, overlong or surrogate sequence becomes U+FFFD. Valid input is
// returned unchanged. All functions are pure and thread-safe.

#include <cstddef>
#include <string>
#include <string_view>

namespace vantorix::platform {

// True when the bytes are well-formed UTF-8 (no overlongs, no surrogates,
// nothing above U+10FFFF).
bool IsValidUtf8(std::string_view text) noexcept;

// The text with each maximal invalid subpart replaced by U+FFFD (EF BF BD).
std::string SanitizeUtf8(std::string_view text);

// UTF-16 or UTF-32 text to UTF-8. An empty input gives an empty result;
// unpaired surrogates and code points above U+10FFFF become U+FFFD, as the
// Windows conversion does.
std::string WideToUtf8(std::u16string_view text);
std::string WideToUtf8(std::u32string_view text);
// wchar_t text (UTF-32 on Linux).
std::string WideToUtf8(std::wstring_view text);

// UTF-8 to UTF-16; invalid sequences become U+FFFD.
std::u16string Utf8ToUtf16(std::string_view text);

// The text (sanitised as SanitizeUtf8 does) cut to at most max_bytes bytes,
// never inside a character: a character that does not fit whole is dropped.
std::string TruncateUtf8(std::string_view text, std::size_t max_bytes);

}  // namespace vantorix::platform
