#pragma once
// The service's one SQLite connection and the owning wrapper of a prepared
// statement.
//
// Thread safety: every member may be called from any thread. The connection
// is opened in serialized mode; the recursive connection lock orders the
// calls on top of it. ExecuteSQL, CreateStatement, binds, steps, checkpoints
// and the small getters take the lock; ExecuteTransaction holds it from BEGIN
// to COMMIT/ROLLBACK, so no other thread's statement falls inside a
// transaction. Column reads take no lock.
//
// SQL failures never throw: ExecuteSQL returns false, PrepareStatement returns
// null, and a statement whose preparation failed fails every bind and step.

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include <sqlite3.h>

#include "Core/database/db_value.h"

namespace Vantorix::Database {

class SQLiteManager;

// One prepared statement, finalized on destruction. Parameter indices are
// 1-based, column indices 0-based, as SQLite has them. A statement is stepped
// through once.
class SQLiteStatement {
 public:
  SQLiteStatement(SQLiteManager* manager, sqlite3_stmt* statement, int prepare_code);
  ~SQLiteStatement();
  SQLiteStatement(const SQLiteStatement&) = delete;
  SQLiteStatement& operator=(const SQLiteStatement&) = delete;

  bool BindDouble(int index, double value);
  bool BindInt64(int index, std::int64_t value);
  bool BindInt(int index, int value);
  // Binds up to the first NUL, as a transient copy.
  bool BindText(int index, const std::string& value);
  bool BindNull(int index);
  // Binds one typed value (null, integer, real or text).
  bool BindValue(int index, const DbValue& value);

  // One step; true on a row or on completion (writes).
  bool Execute();
  // One step; true only when a row is available (read loops).
  bool Step();

  int ColumnCount() const;
  int ParameterCount() const;
  double ColumnDouble(int column) const;
  std::int64_t ColumnInt64(int column) const;
  int ColumnInt(int column) const;
  std::string ColumnText(int column) const;  // empty for NULL
  bool IsNull(int column) const;

  // True when the text was prepared into a statement.
  bool IsPrepared() const { return statement_ != nullptr; }
  // The result code of the preparation (SQLITE_OK when prepared).
  int PrepareCode() const { return prepare_code_; }
  // The code of the last step, 0 before the first one. After a read loop a
  // value other than SQLITE_DONE means the rows did not run out but failed.
  int LastStepCode() const { return last_step_code_; }
  // True when the preparation or the last step failed.
  bool Failed() const;
  // True when the text held a further statement after the prepared one; it
  // is never run.
  bool HasTrailingStatement() const { return has_tail_; }
  void SetHasTrailingStatement(bool value) { has_tail_ = value; }

 private:
  // Steps once under the connection lock and keeps the result code.
  int StepOnce();

  SQLiteManager* manager_;   // not owned
  sqlite3_stmt* statement_;  // owned, null when preparing failed
  int prepare_code_;
  int last_step_code_ = 0;
  bool has_tail_ = false;
};

class SQLiteManager {
 public:
  struct CheckpointResult {
    bool success = false;
    int busy = 0;
    int log_frames = 0;
    int checkpointed_frames = 0;
  };

  // Why the last Initialize failed (for the facade's decision to set a file aside).
  enum class OpenFailure { kNone, kFolder, kBusy, kReadOnly, kPermission, kCorrupt, kOther };

  static SQLiteManager* GetInstance();

  ~SQLiteManager();
  SQLiteManager(const SQLiteManager&) = delete;
  SQLiteManager& operator=(const SQLiteManager&) = delete;

  // Opens the database. An empty path selects the default location (see
  // GetDatabasePath); a text with '/' or '\' is used unchanged; a bare file
  // name goes to the "database" folder beside the executable. A file that
  // SQLite reports corrupt or not a database (at open, pragma or integrity
  // check) and that VACUUM/REINDEX cannot mend is moved aside together with
  // its -wal and -shm, and a fresh database is created. Busy, locked,
  // read-only and permission failures never move a file.
  bool Initialize(const std::string& path);

  // Runs every statement of the text in order. True only when all completed.
  // A failure never leaves the connection inside a transaction that the text
  // opened; a busy or locked statement is retried (100, 200, 300 ms, three
  // attempts in all) without running the statements before it again.
  bool ExecuteSQL(const std::string& sql);
  // As ExecuteSQL, but refuses a text that holds more than one statement.
  bool ExecuteSingleStatement(const std::string& sql);

  // The caller finalizes the result with FinalizeStatement. Null on failure.
  sqlite3_stmt* PrepareStatement(const std::string& sql);
  // Null only when the database is closed; the wrapped statement is null when
  // the text cannot be prepared.
  std::unique_ptr<SQLiteStatement> CreateStatement(const std::string& sql);
  void FinalizeStatement(sqlite3_stmt* statement);

  // BEGIN, the callable, COMMIT on true; ROLLBACK on false or an exception.
  // Holds the connection lock throughout.
  bool ExecuteTransaction(const std::function<bool()>& body);
  bool BeginTransaction();
  bool CommitTransaction();
  bool RollbackTransaction();

  int GetChanges();
  std::string GetLastError();
  std::int64_t GetLastInsertRowId();

  // mode: PASSIVE, FULL, RESTART or TRUNCATE.
  CheckpointResult PerformCheckpoint(const std::string& mode);

  void Shutdown();

  bool IsInitialized() const;
  bool IsOpen();
  // The resolved file path while initialized, else empty.
  std::string GetCurrentPath() const;
  // The default file: ProgramData/Vantorix/database/vantorix.db.
  static std::string GetDatabasePath();
  OpenFailure LastOpenFailure() const;

  // The busy timeout set when the connection opens (10000 ms). Tests shorten it.
  void SetBusyTimeoutMs(int milliseconds);
  int BusyTimeoutMs() const;

  // Transactions this process's connection has committed since the process
  // began (a commit hook counts them; one that then fails still counts).
  // Any thread, no lock: the writer compares it to know whether the log can
  // have grown since its last checkpoint.
  std::uint64_t CommitCount() const { return commits_.load(std::memory_order_relaxed); }

  // The connection lock, for callers that must keep several calls together.
  std::recursive_mutex& ConnectionLock() { return connection_mutex_; }

 private:
  friend class SQLiteStatement;
  SQLiteManager();

  bool CreateDatabaseFolder(const std::string& path);
  bool OpenDatabase(const std::string& path);
  bool ApplyPragmas();
  void CloseDatabase();
  void KeepWalOnClose();
  // Integrity check: 1 sound, 0 damaged rows, -1 the check itself failed
  // (its code in *code).
  int CheckIntegrity(int* code);
  bool MoveAside(const std::string& path);
  bool RunText(const std::string& sql, bool single_only);
  sqlite3_stmt* Prepare(const std::string& sql, bool* has_tail);

  sqlite3* db_ = nullptr;  // guarded by connection_mutex_
  mutable std::recursive_mutex connection_mutex_;
  std::atomic<bool> initialized_{false};  // written under connection_mutex_
  // The path has its own lock: the writer thread reads it while holding the
  // queue lock, which must never wait for the connection lock.
  mutable std::mutex path_mutex_;
  std::string database_path_;  // guarded by path_mutex_
  OpenFailure last_open_failure_ = OpenFailure::kNone;
  int last_failure_code_ = SQLITE_OK;  // guarded by connection_mutex_
  std::uint32_t write_counter_ = 0;    // guarded by connection_mutex_
  std::atomic<std::uint64_t> commits_{0};

  const int cache_size_kib_ = 64000;
  const bool wal_tuning_ = true;
  const bool temp_store_memory_ = true;
  const int mmap_size_mib_ = 256;
  const int page_size_ = 4096;
  const bool incremental_auto_vacuum_ = true;
  int busy_timeout_ms_ = 10000;  // guarded by connection_mutex_
};

// True for the primary result codes that mean the file itself is damaged.
bool IsCorruptionCode(int code);

}  // namespace Vantorix::Database
