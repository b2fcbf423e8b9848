#pragma once
// Small readings of SQL text for the write log and error messages. Messages
// name the statement kind and table of a write, never its values: writes may
// carry user names, computer names and other personal data.

#include <string>

namespace Vantorix::Database {

// True when the text contains "INSERT", "UPDATE", "REPLACE" or "DELETE".
bool IsWriteText(const std::string& sql);

// The table of a write: after the first "INSERT INTO" up to " (", else after
// "UPDATE" up to the next blank, else after "DELETE FROM" up to the next
// blank; "unknown" when none is found.
std::string WriteTableName(const std::string& sql);

// The first word of the text, upper-cased ("INSERT", "SELECT", "PRAGMA").
std::string StatementKind(const std::string& sql);

// For a write: kind, table and size. Otherwise the first max_chars characters.
std::string DescribeSql(const std::string& sql, std::size_t max_chars);

}  // namespace Vantorix::Database
