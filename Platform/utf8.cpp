/*
 * Checks, repairs and converts Unicode text around two helpers: one measures the UTF-8 sequence at
 * a position, the other encodes one code point as UTF-8. Checking and repairing share the first
 * helper, so they agree on what is malformed. The wide conversions go through the second, which
 * also turns unencodable values into U+FFFD. Decoding to UTF-16 and truncation sanitise first, and
 * their later steps rely on that.
 */
#include "Platform/utf8.h"

#include <cstdint>

namespace vantorix::platform {
namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// Length of the valid sequence starting at text[i], or 0 when it is invalid;
// then *bad_length is the length of the maximal invalid subpart (at least 1),
// which becomes a single U+FFFD.
std::size_t ValidSequenceLength(std::string_view text, std::size_t i, std::size_t* bad_length) noexcept {
  const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[i + k]); };
  const unsigned char b0 = byte(0);
  if (b0 < 0x80) return 1;
  std::size_t need = 0;
  // Narrowing the second byte is enough to reject overlong forms, surrogates and values above
  // U+10FFFF: E0 80 80 fails at its second byte because E0 needs at least A0 there.
  unsigned char lo = 0x80, hi = 0xBF;  // allowed range of the second byte
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 1;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 2;
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;  // surrogates
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 3;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;  // above U+10FFFF
  } else {
    *bad_length = 1;
    return 0;
  }
  // The bounds test comes first, so byte(k) never reads past the end. For F0 9F 98 41 the loop
  // fails at k = 3: the three bytes form one bad subpart, and 41 is examined again as a new start.
  for (std::size_t k = 1; k <= need; ++k) {
    const unsigned char min = k == 1 ? lo : 0x80;
    const unsigned char max = k == 1 ? hi : 0xBF;
    if (i + k >= text.size() || byte(k) < min || byte(k) > max) {
      *bad_length = k;
      return 0;
    }
  }
  return need + 1;
}

// Each trailing byte carries six bits: U+20AC takes the three-byte branch and gives E2 82 AC.
void AppendCodePoint(std::string& out, std::uint32_t cp) {
  if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
    out += kReplacement;
  } else if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

}  // namespace

bool IsValidUtf8(std::string_view text) noexcept {
  std::size_t bad = 0;
  for (std::size_t i = 0; i < text.size();) {
    const std::size_t n = ValidSequenceLength(text, i, &bad);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

std::string SanitizeUtf8(std::string_view text) {
  if (IsValidUtf8(text)) return std::string(text);
  std::string out;
  // One bad byte can grow into three, so the result may be longer than the input; the reserve is
  // only a starting size.
  out.reserve(text.size() + 8);
  std::size_t bad = 0;
  for (std::size_t i = 0; i < text.size();) {
    const std::size_t n = ValidSequenceLength(text, i, &bad);
    if (n == 0) {
      out += kReplacement;
      // bad is at least 1 here, so the loop always advances.
      i += bad;
    } else {
      out.append(text.substr(i, n));
      i += n;
    }
  }
  return out;
}

std::string WideToUtf8(std::u16string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const std::uint32_t unit = text[i];
    if (unit >= 0xD800 && unit <= 0xDBFF && i + 1 < text.size() && text[i + 1] >= 0xDC00 && text[i + 1] <= 0xDFFF) {
      // D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = U+1F600.
      AppendCodePoint(out, 0x10000 + ((unit - 0xD800) << 10) + (text[i + 1] - 0xDC00));
      ++i;
    } else {
      AppendCodePoint(out, unit);  // a lone surrogate becomes U+FFFD
    }
  }
  return out;
}

std::string WideToUtf8(std::u32string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char32_t cp : text) AppendCodePoint(out, cp);
  return out;
}

std::string WideToUtf8(std::wstring_view text) {
  static_assert(sizeof(wchar_t) == 4, "wchar_t holds UTF-32 on this platform");
  std::string out;
  out.reserve(text.size());
  // Where wchar_t is signed, a negative value becomes a huge unsigned one and ends as U+FFFD.
  for (wchar_t cp : text) AppendCodePoint(out, static_cast<std::uint32_t>(cp));
  return out;
}

std::u16string Utf8ToUtf16(std::string_view text) {
  const std::string clean = SanitizeUtf8(text);
  std::u16string out;
  out.reserve(clean.size());
  for (std::size_t i = 0; i < clean.size();) {
    const auto b0 = static_cast<unsigned char>(clean[i]);
    std::uint32_t cp;
    std::size_t n;
    // Testing upper bounds alone suffices, and clean[i + k] stays in range, because clean is
    // well-formed.
    if (b0 < 0x80) {
      cp = b0, n = 1;
    } else if (b0 < 0xE0) {
      cp = b0 & 0x1F, n = 2;
    } else if (b0 < 0xF0) {
      cp = b0 & 0x0F, n = 3;
    } else {
      cp = b0 & 0x07, n = 4;
    }
    for (std::size_t k = 1; k < n; ++k) cp = (cp << 6) | (static_cast<unsigned char>(clean[i + k]) & 0x3F);
    i += n;
    if (cp >= 0x10000) {
      cp -= 0x10000;
      // U+1F600 leaves 0xF600 after the subtraction, which splits into D83D and DE00.
      out += static_cast<char16_t>(0xD800 + (cp >> 10));
      out += static_cast<char16_t>(0xDC00 + (cp & 0x3FF));
    } else {
      out += static_cast<char16_t>(cp);
    }
  }
  return out;
}

std::string TruncateUtf8(std::string_view text, std::size_t max_bytes) {
  std::string clean = SanitizeUtf8(text);
  if (clean.size() <= max_bytes) return clean;
  // clean[end] is the first byte to be dropped, and it exists because the text is longer than
  // max_bytes. Cutting "a€" (61 E2 82 AC) to 3 backs from AC to E2 and leaves "a".
  std::size_t end = max_bytes;
  // Back over continuation bytes (10xxxxxx) to the start of the cut character.
  while (end > 0 && (static_cast<unsigned char>(clean[end]) & 0xC0) == 0x80) --end;
  clean.resize(end);
  return clean;
}

}  // namespace vantorix::platform
