#pragma once
// The normalisation of a first-run name (the company name or the user's full
// name) on UTF-16 text.

#include <string>

namespace vantorix::service {

// The longest name accepted, in UTF-16 code units after normalisation.
inline constexpr std::size_t kMaxIdentityValueUnits = 200;

// True for the code points of the Unicode White_Space property.
bool IsUnicodeWhiteSpace(char16_t unit);

// Drops white space at both ends and turns every run of it inside into one
// space. False with error "Empty value" when nothing is left, "Value too long"
// above kMaxIdentityValueUnits, "Invalid characters" for a control character
// (NUL, ESC, BEL ...: white space aside), "Name needs a letter or digit" when
// no visible letter or digit is left (only "--", dots or zero-width
// characters: such a name would read as unset); otherwise normalised holds
// the result.
bool ValidateIdentityValue(const std::u16string& value, std::u16string& normalised, std::string& error);

}  // namespace vantorix::service
