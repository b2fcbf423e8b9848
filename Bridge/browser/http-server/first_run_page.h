#pragma once
// The built-in first-run page: a form for the company name and the user's
// full name, posted to /first-run.

#include <string_view>

namespace vantorix::service {

// One fixed UTF-8 HTML document.
std::string_view FirstRunPageHtml();

}  // namespace vantorix::service
