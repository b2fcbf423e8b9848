#pragma once
// The "limit" of the process-list routes, read from a request target.

#include <string_view>

namespace vantorix::service {

// The value of the first query parameter named exactly "limit" (not decoded),
// converted as the standard string-to-int does: leading white space, an
// optional sign, the digits that follow; trailing text is ignored. 10 when
// the target has no such parameter. Throws std::invalid_argument ("invalid
// stoi argument") without a digit and std::out_of_range ("stoi argument out
// of range") outside the 32-bit range.
int ParseLimitParameter(std::string_view target);

}  // namespace vantorix::service
