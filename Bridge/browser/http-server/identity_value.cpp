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

bool ValidateIdentityValue(const std::u16string& value, std::u16string& normalised, std::string& error) {
  std::u16string out;
  out.reserve(value.size());
  bool pending_space = false;
  for (const char16_t unit : value) {
    if (IsUnicodeWhiteSpace(unit)) {
      pending_space = !out.empty();
      continue;
    }
    if (pending_space) out += u' ';
    pending_space = false;
    out += unit;
  }
  if (out.empty()) {
    error = "Empty value";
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
