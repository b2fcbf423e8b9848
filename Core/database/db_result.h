#pragma once
// The result record of every synchronous operation of the database facade.

#include <string>

namespace Vantorix::Database {

struct DbResult {
  bool success = false;
  // Why it failed; a few operations put a short status word here on success.
  std::string error_message;
  // 0 unless one of the facade's codes applies (-1, -2, -3, -100, -101).
  int error_code = 0;
  // Rows read or written, as each operation defines it.
  int rows_affected = 0;
};

inline constexpr int kDbErrorException = -1;
inline constexpr int kDbErrorInitException = -2;
inline constexpr int kDbErrorInitUnknown = -3;
inline constexpr int kDbErrorEmergencyShutdown = -100;
inline constexpr int kDbErrorNotInitialized = -101;

}  // namespace Vantorix::Database
