#pragma once
// Creates the core tables, their migrations, the schema version and the core
// indexes, and has the analysis-engine tables created, all in one
// transaction. Every statement is of the IF NOT EXISTS kind, so the creation
// runs at every start and is a no-op on a complete database.

namespace Vantorix::Database {

class DatabaseSchema {
 public:
  // True when every table, migration and index exists at the end of one
  // committed transaction; on false nothing of this run remains.
  static bool CreateAllTables();
  static bool CreateIndexes();
};

}  // namespace Vantorix::Database
