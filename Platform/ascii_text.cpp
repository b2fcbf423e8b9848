/*
 * Folds, compares, searches and trims text byte by byte, with the header's single-character
 * overloads deciding what folds.
 */
#include "Platform/ascii_text.h"

namespace vantorix::platform {

std::string ToLowerAscii(std::string_view text) {
  std::string out(text);
  // A char argument selects the constexpr overload, so this does not recurse.
  for (char& c : out) c = ToLowerAscii(c);
  return out;
}

std::string ToUpperAscii(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = ToUpperAscii(c);
  return out;
}

bool EqualsIgnoringCase(std::string_view a, std::string_view b) noexcept {
  // Keeps b[i] in range below.
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (ToLowerAscii(a[i]) != ToLowerAscii(b[i])) return false;
  }
  return true;
}

bool StartsWithIgnoringCase(std::string_view text, std::string_view prefix) noexcept {
  // An empty prefix matches every text.
  return text.size() >= prefix.size() && EqualsIgnoringCase(text.substr(0, prefix.size()), prefix);
}

bool Contains(std::string_view text, std::string_view part) noexcept {
  // An empty part is found at position 0, so the result is true.
  return text.find(part) != std::string_view::npos;
}

std::string_view TrimWhiteSpace(std::string_view text) noexcept {
  const auto first = text.find_first_not_of(kAsciiWhiteSpace);
  if (first == std::string_view::npos) return {};
  const auto last = text.find_last_not_of(kAsciiWhiteSpace);
  // The view shares the caller's buffer; for " ab " first is 1 and last 2, giving length 2.
  return text.substr(first, last - first + 1);
}

}  // namespace vantorix::platform
