/*
 * Reads the first-run submission, JSON or form fields, into two locals and hands each to
 * ValidateIdentityValue, which works on UTF-16, so the text is converted there and back around the
 * check.
 */
#include "Bridge/browser/http-server/first_run_form.h"

#include "Bridge/browser/http-server/http_text.h"
#include "Bridge/browser/http-server/identity_value.h"
#include "Platform/utf8.h"

namespace vantorix::service {

bool ParseFirstRunForm(std::string_view body, FirstRunForm& form, std::string& error) {
  std::string company;
  std::string full_name;
  if (!body.empty() && body.front() == '{') {
    company = ExtractJsonField(body, "company_name");
    full_name = ExtractJsonField(body, "user_full_name");
  } else {
    company = GetQueryParam(body, "company_name");
    full_name = GetQueryParam(body, "user_full_name");
  }
  std::u16string company_units;
  std::u16string name_units;
  if (!ValidateIdentityValue(platform::Utf8ToUtf16(company), company_units, error) ||
      !ValidateIdentityValue(platform::Utf8ToUtf16(full_name), name_units, error)) {
    return false;
  }
  // Written only after both names have passed, so a refused submission leaves form as it was.
  form.company_name = platform::WideToUtf8(company_units);
  form.user_full_name = platform::WideToUtf8(name_units);
  return true;
}

}  // namespace vantorix::service
