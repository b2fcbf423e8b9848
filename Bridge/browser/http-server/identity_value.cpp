#include "Bridge/browser/http-server/identity_value.h"

namespace vantorix::service {

bool IsUnicodeWhiteSpace(char16_t unit) {
  switch (unit) {
    case 0x0009:
    case 0x000A:
    case 0x000B:
    case 0x000C:
    case 0x000D:
    case 0x0020:
    case 0x0085:
    case 0x00A0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      return unit >= 0x2000 && unit <= 0x200A;
  }
}

namespace {

// C0 and C1 control characters and DEL; the white space among them is
// handled as white space before this is asked.
bool IsControl(char16_t unit) { return unit < 0x20 || (unit >= 0x7F && unit <= 0x9F); }

// Whether the unit can be a visible letter or digit: ASCII letters and
// digits, and the letters of other scripts, but none of the blocks of
// punctuation, symbols, combining marks, invisible fillers, format and
// private-use characters.
bool IsVisibleLetterOrDigit(char16_t unit) {
  if (unit < 0x80) return (unit >= '0' && unit <= '9') || (unit >= 'A' && unit <= 'Z') || (unit >= 'a' && unit <= 'z');
  if (unit < 0xC0 || unit == 0xD7 || unit == 0xF7) return false;
  constexpr struct {
    char16_t first, last;
  } kNotLetters[] = {
      {0x0300, 0x036F},  // combining marks (0x034F joiner among them)
      {0x061C, 0x061C},  // Arabic letter mark
      {0x115F, 0x1160},  // Hangul fillers
      {0x17B4, 0x17B5},  // Khmer invisible vowels
      {0x180B, 0x180F},  // Mongolian selectors
      {0x1AB0, 0x1AFF},  // combining marks
      {0x1DC0, 0x1DFF},  // combining marks
      {0x2000, 0x2BFF},  // spaces, zero-width and format characters, punctuation, symbols
      {0x3000, 0x303F},  // CJK punctuation
      {0x3164, 0x3164},  // Hangul filler
      {0xD800, 0xF8FF},  // surrogates and private use
      {0xFE00, 0xFE2F},  // variation selectors, combining half marks
      {0xFEFF, 0xFEFF},  // zero-width no-break space
      {0xFFA0, 0xFFA0},  // Hangul filler
      {0xFFF0, 0xFFFF},  // specials
  };
  for (const auto& range : kNotLetters) {
    if (unit >= range.first && unit <= range.last) return false;
  }
  return true;
}

}  // namespace

bool ValidateIdentityValue(const std::u16string& value, std::u16string& normalised, std::string& error) {
  std::u16string out;
  out.reserve(value.size());
  bool pending_space = false;
  bool has_letter = false;
  for (const char16_t unit : value) {
    if (IsUnicodeWhiteSpace(unit)) {
      pending_space = !out.empty();
      continue;
    }
    if (IsControl(unit)) {
      error = "Invalid characters";
      return false;
    }
    if (pending_space) out += u' ';
    pending_space = false;
    out += unit;
    has_letter = has_letter || IsVisibleLetterOrDigit(unit);
  }
  if (out.empty()) {
    error = "Empty value";
    return false;
  }
  if (!has_letter) {
    error = "Name needs a letter or digit";
    return false;
  }
  if (out.size() > kMaxIdentityValueUnits) {
    error = "Value too long";
    return false;
  }
  normalised = std::move(out);
  return true;
}

}  // namespace vantorix::service
