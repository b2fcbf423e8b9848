#pragma once
// The first-run submission's body read into its two names.

#include <string>
#include <string_view>

namespace vantorix::service {

struct FirstRunForm {
  std::string company_name;    // normalised, UTF-8
  std::string user_full_name;  // normalised, UTF-8
};

// A body that starts with '{' is read as a JSON object, any other as form
// fields (company_name, user_full_name). Both names are normalised
// (ValidateIdentityValue); false with that check's error for the first name
// it refuses.
bool ParseFirstRunForm(std::string_view body, FirstRunForm& form, std::string& error);

}  // namespace vantorix::service
