#pragma once
// A typed value bound to a "?" parameter of a statement. Outside text always
// reaches SQL as one of these, never as part of the statement text.

#include <cstdint>
#include <string>
#include <variant>
#include <vector>

namespace Vantorix::Database {

using DbValue = std::variant<std::nullptr_t, std::int64_t, double, std::string>;
using DbParams = std::vector<DbValue>;

}  // namespace Vantorix::Database
