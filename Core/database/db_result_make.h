#pragma once
// Builders of the facade's DbResult, shared by the operation files.

#include <string>
#include <utility>

#include "Core/database/db_result.h"

namespace Vantorix::Database {

inline DbResult Fail(std::string message, int code = 0) {
  DbResult result;
  result.error_message = std::move(message);
  result.error_code = code;
  return result;
}

inline DbResult Ok(int rows = 0, std::string message = {}) {
  DbResult result;
  result.success = true;
  result.rows_affected = rows;
  result.error_message = std::move(message);
  return result;
}

}  // namespace Vantorix::Database
