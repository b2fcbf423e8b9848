/*
 * Classifies SQL by plain substring search, not by parsing, to describe statements in logs.
 * DescribeSql combines the other three for writes, so that their values stay out of the messages.
 */
#include "Core/database/sql_text.h"

#include <cctype>

namespace Vantorix::Database {

// Case-sensitive and matched anywhere in the text, so a SELECT that contains "UPDATE" in a literal
// also counts as a write.
bool IsWriteText(const std::string& sql) {
  for (const char* marker : {"INSERT", "UPDATE", "REPLACE", "DELETE"}) {
    if (sql.find(marker) != std::string::npos) return true;
  }
  return false;
}

std::string WriteTableName(const std::string& sql) {
  struct Marker {
    const char* text;
    std::size_t skip;
    const char* terminator;
  };
  // Each skip is the keyword's length plus one blank: "INSERT INTO" has 11 characters, so 12.
  static const Marker kMarkers[] = {{"INSERT INTO", 12, " ("}, {"UPDATE", 7, " "}, {"DELETE FROM", 12, " "}};
  for (const Marker& marker : kMarkers) {
    const std::size_t at = sql.find(marker.text);
    if (at == std::string::npos) continue;
    const std::size_t start = at + marker.skip;
    if (start > sql.size()) return "unknown";
    const std::size_t end = sql.find(marker.terminator, start);
    // "DELETE FROM alerts" ends here, having no blank after the table name.
    if (end == std::string::npos) return "unknown";
    return sql.substr(start, end - start);
  }
  return "unknown";
}

std::string StatementKind(const std::string& sql) {
  std::size_t i = 0;
  while (i < sql.size() && std::isspace(static_cast<unsigned char>(sql[i]))) ++i;
  std::string kind;
  // Stops after 16 letters, which bounds the log text.
  while (i < sql.size() && std::isalpha(static_cast<unsigned char>(sql[i])) && kind.size() < 16) {
    kind += static_cast<char>(std::toupper(static_cast<unsigned char>(sql[i])));
    ++i;
  }
  return kind.empty() ? std::string("unknown") : kind;
}

std::string DescribeSql(const std::string& sql, std::size_t max_chars) {
  if (IsWriteText(sql)) {
    return StatementKind(sql) + " " + WriteTableName(sql) + " (" + std::to_string(sql.size()) + " bytes)";
  }
  return sql.substr(0, max_chars);
}

}  // namespace Vantorix::Database
