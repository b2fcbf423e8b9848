#pragma once
// Reason phrases of the HTTP status codes the server answers with.

#include <string_view>

namespace vantorix::service {

// The standard phrase ("OK", "Not Found", "Service Unavailable"); "Unknown"
// for a code the server never sends.
std::string_view ReasonPhrase(int code);

}  // namespace vantorix::service
