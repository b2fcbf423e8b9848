#include "Core/database/sqlite_manager.h"

#include <chrono>
#include <system_error>
#include <thread>

#include "Core/database/db_log.h"
#include "Core/database/sql_text.h"
#include "Core/shared-utils/program_data.h"
#include "Platform/paths.h"

namespace Vantorix::Database {
namespace {

// Counts tries in all, not repeats after the first.
constexpr int kRetryAttempts = 3;

// The low byte of an extended SQLite code is its primary code: 517 (SQLITE_BUSY_SNAPSHOT) gives 5
// (SQLITE_BUSY).
int Primary(int code) { return code & 0xff; }

bool IsBusyCode(int code) {
  const int primary = Primary(code);
  return primary == SQLITE_BUSY || primary == SQLITE_LOCKED;
}

void SleepMs(int milliseconds) { std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds)); }

// Turns the SQLite code of a failed open into the reason that LastOpenFailure reports. kFolder is
// not among the results, because Initialize sets it itself before SQLite is involved.
SQLiteManager::OpenFailure Classify(int code) {
  switch (Primary(code)) {
    case SQLITE_OK:
      return SQLiteManager::OpenFailure::kNone;
    case SQLITE_BUSY:
    case SQLITE_LOCKED:
      return SQLiteManager::OpenFailure::kBusy;
    case SQLITE_READONLY:
      return SQLiteManager::OpenFailure::kReadOnly;
    case SQLITE_PERM:
    case SQLITE_CANTOPEN:
    case SQLITE_AUTH:
      return SQLiteManager::OpenFailure::kPermission;
    case SQLITE_CORRUPT:
    case SQLITE_NOTADB:
      return SQLiteManager::OpenFailure::kCorrupt;
    default:
      return SQLiteManager::OpenFailure::kOther;
  }
}

// Caller category of the busy message of ExecuteSQL.
std::string ExecCategory(const std::string& sql) {
  // The first match wins, so the order matters: "INSERT INTO telemetry" is reported as Telemetry,
  // and INSERT is left for tables not listed above it.
  static const std::pair<const char*, const char*> kTable[] = {
      {"PRAGMA", "PRAGMA"},
      {"che_", "CHE"},
      {"telemetry", "Telemetry"},
      {"alerts", "Alerts"},
      {"machine_sessions", "Sessions"},
      {"software_changes", "Software"},
      {"system_events", "Events"},
      {"INSERT", "INSERT"},
      {"UPDATE", "UPDATE"},
  };
  for (const auto& [marker, name] : kTable) {
    if (sql.find(marker) != std::string::npos) return name;
  }
  return "unknown";
}

// Caller category of the busy message of PrepareStatement.
std::string PrepareCategory(const std::string& sql) {
  if (sql.find("PRAGMA") != std::string::npos) {
    return sql.find("wal_checkpoint") != std::string::npos ? "Checkpoint" : "PRAGMA";
  }
  static const std::pair<const char*, const char*> kTable[] = {
      {"che_", "CHE"},      {"telemetry", "Telemetry"}, {"alerts", "Alerts"}, {"machine_sessions", "Sessions"},
      {"SELECT", "SELECT"},
  };
  for (const auto& [marker, name] : kTable) {
    if (sql.find(marker) != std::string::npos) return name;
  }
  return "unknown";
}

}  // namespace

// NOTADB counts as damage too: SQLite returns it when the file's header is not that of a database.
bool IsCorruptionCode(int code) {
  const int primary = Primary(code);
  return primary == SQLITE_CORRUPT || primary == SQLITE_NOTADB;
}

// ---------------------------------------------------------------- statement

SQLiteStatement::SQLiteStatement(SQLiteManager* manager, sqlite3_stmt* statement, int prepare_code)
    : manager_(manager), statement_(statement), prepare_code_(prepare_code) {}

// The wrapper owns the statement. If the connection was closed while this one was open, finalizing
// the last statement is also what frees the connection.
SQLiteStatement::~SQLiteStatement() {
  if (statement_ != nullptr) sqlite3_finalize(statement_);
}

// Parameters are numbered from 1. Like the other binds, it returns false without a statement or
// when SQLite refuses, for instance for an index out of range or a statement already stepped and
// not reset.
bool SQLiteStatement::BindDouble(int index, double value) {
  if (manager_ == nullptr || statement_ == nullptr) return false;
  std::lock_guard lock(manager_->connection_mutex_);
  return sqlite3_bind_double(statement_, index, value) == SQLITE_OK;
}

bool SQLiteStatement::BindInt64(int index, std::int64_t value) {
  if (manager_ == nullptr || statement_ == nullptr) return false;
  std::lock_guard lock(manager_->connection_mutex_);
  return sqlite3_bind_int64(statement_, index, value) == SQLITE_OK;
}

bool SQLiteStatement::BindInt(int index, int value) {
  if (manager_ == nullptr || statement_ == nullptr) return false;
  std::lock_guard lock(manager_->connection_mutex_);
  return sqlite3_bind_int(statement_, index, value) == SQLITE_OK;
}

bool SQLiteStatement::BindText(int index, const std::string& value) {
  if (manager_ == nullptr || statement_ == nullptr) return false;
  std::lock_guard lock(manager_->connection_mutex_);
  // Length -1 makes SQLite stop at the first NUL. SQLITE_TRANSIENT makes it copy the text, so the
  // caller's string may go away before the step.
  return sqlite3_bind_text(statement_, index, value.c_str(), -1, SQLITE_TRANSIENT) == SQLITE_OK;
}

bool SQLiteStatement::BindNull(int index) {
  if (manager_ == nullptr || statement_ == nullptr) return false;
  std::lock_guard lock(manager_->connection_mutex_);
  return sqlite3_bind_null(statement_, index) == SQLITE_OK;
}

// Sends each kind of value to its typed bind. Text is the exception and is bound right here,
// because BindText would cut it at an embedded NUL.
bool SQLiteStatement::BindValue(int index, const DbValue& value) {
  struct Binder {
    SQLiteStatement* self;
    int index;
    bool operator()(std::nullptr_t) const { return self->BindNull(index); }
    bool operator()(std::int64_t v) const { return self->BindInt64(index, v); }
    bool operator()(double v) const { return self->BindDouble(index, v); }
    bool operator()(const std::string& v) const {
      // Values keep their embedded NULs: bound with their full length.
      if (self->manager_ == nullptr || self->statement_ == nullptr) return false;
      std::lock_guard lock(self->manager_->connection_mutex_);
      return sqlite3_bind_text(self->statement_, index, v.data(), static_cast<int>(v.size()), SQLITE_TRANSIENT) ==
             SQLITE_OK;
    }
  };
  // std::visit picks the overload by the type held, so a new alternative in DbValue does not
  // compile until the Binder handles it.
  return std::visit(Binder{this, index}, value);
}

// Keeps the result code, which Failed reads later. A wrapper without a manager has no lock to take
// and steps directly.
int SQLiteStatement::StepOnce() {
  if (manager_ != nullptr) {
    std::lock_guard lock(manager_->connection_mutex_);
    last_step_code_ = sqlite3_step(statement_);
  } else {
    last_step_code_ = sqlite3_step(statement_);
  }
  return last_step_code_;
}

bool SQLiteStatement::Execute() {
  if (statement_ == nullptr) return false;
  const int code = StepOnce();
  return code == SQLITE_ROW || code == SQLITE_DONE;
}

// False both at the end of the rows and on an error. A caller that must tell them apart asks
// Failed after the loop.
bool SQLiteStatement::Step() {
  if (statement_ == nullptr) return false;
  return StepOnce() == SQLITE_ROW;
}

// A wrapper whose prepare failed counts as failed from the start. A code of 0 does not count as a
// failure.
bool SQLiteStatement::Failed() const {
  if (statement_ == nullptr) return true;
  return last_step_code_ != 0 && last_step_code_ != SQLITE_ROW && last_step_code_ != SQLITE_DONE;
}

int SQLiteStatement::ParameterCount() const {
  return statement_ == nullptr ? 0 : sqlite3_bind_parameter_count(statement_);
}

int SQLiteStatement::ColumnCount() const { return statement_ == nullptr ? 0 : sqlite3_column_count(statement_); }

// Columns are numbered from 0, unlike parameters. SQL NULL reads as 0 here and in the integer
// readers, so use IsNull where the difference matters.
double SQLiteStatement::ColumnDouble(int column) const {
  return statement_ == nullptr ? 0.0 : sqlite3_column_double(statement_, column);
}

std::int64_t SQLiteStatement::ColumnInt64(int column) const {
  return statement_ == nullptr ? 0 : sqlite3_column_int64(statement_, column);
}

int SQLiteStatement::ColumnInt(int column) const {
  return statement_ == nullptr ? 0 : sqlite3_column_int(statement_, column);
}

std::string SQLiteStatement::ColumnText(int column) const {
  if (statement_ == nullptr) return {};
  const unsigned char* text = sqlite3_column_text(statement_, column);
  if (text == nullptr) return {};
  // Asked for after the text: sqlite3_column_text may convert the value, and the size must be that
  // of the converted bytes. The explicit length keeps embedded NULs.
  const int bytes = sqlite3_column_bytes(statement_, column);
  return std::string(reinterpret_cast<const char*>(text), static_cast<std::size_t>(bytes));
}

bool SQLiteStatement::IsNull(int column) const {
  return statement_ == nullptr || sqlite3_column_type(statement_, column) == SQLITE_NULL;
}

// ---------------------------------------------------------------- manager

SQLiteManager* SQLiteManager::GetInstance() {
  // The logger must outlive the manager, whose destruction logs.
  Logger::GetInstance();
  static std::mutex creation_mutex;
  static std::unique_ptr<SQLiteManager> instance;
  // Covers the creation, so two threads asking first get the same object. The static pointer keeps
  // ownership, and callers must not delete what they get.
  std::lock_guard lock(creation_mutex);
  if (!instance) instance.reset(new SQLiteManager());
  return instance.get();
}

SQLiteManager::SQLiteManager() = default;

SQLiteManager::~SQLiteManager() {
  // An exception that left a destructor would end the process, so a failing shutdown is swallowed.
  try {
    Shutdown();
  } catch (...) {
  }
}

std::string SQLiteManager::GetDatabasePath() { return (DataFolder() / "database" / "vantorix.db").string(); }

// Holds the lock through opening, checking and configuring, so other threads can't use a
// half-prepared connection. On failure the connection is closed again and LastOpenFailure tells
// why.
bool SQLiteManager::Initialize(const std::string& requested_path) {
  std::lock_guard lock(connection_mutex_);
  // A second call succeeds without looking at its path; the first database stays open until
  // Shutdown.
  if (initialized_) return true;
  last_open_failure_ = OpenFailure::kNone;
  last_failure_code_ = SQLITE_OK;

  std::string path = requested_path;
  // An empty request takes the default path. A bare name such as "test.db" goes into the database
  // folder beside the executable, and a name with a slash or backslash is used as given.
  if (path.empty()) {
    path = GetDatabasePath();
  } else if (path.find('/') == std::string::npos && path.find('\\') == std::string::npos) {
    path = (vantorix::platform::ExecutablePath().parent_path() / "database" / path).string();
  }
  DB_LOG_DEBUG("[DB] Using database path: {}", path);

  if (!CreateDatabaseFolder(path)) {
    DB_LOG_T_ERROR("] Failed to create database folder");
    last_open_failure_ = OpenFailure::kFolder;
    return false;
  }

  // Two rounds at most: the file as found, then a fresh file after a damaged
  // one was moved aside.
  for (int round = 0; round < 2; ++round) {
    // Only the first round may move a file away. After that a continue finds the path free, and
    // opening creates a new file there; if that one fails too, the error is returned rather than
    // looping.
    const bool may_replace = round == 0;
    if (!OpenDatabase(path)) {
      if (may_replace && IsCorruptionCode(last_failure_code_) && MoveAside(path)) continue;
      last_open_failure_ = Classify(last_failure_code_);
      return false;
    }

    DB_LOG_DEBUG("[DB] Checking database integrity...");
    int code = SQLITE_OK;
    // Three outcomes: 1 for intact, 0 for damage found, and -1 when the check could not run, with
    // the reason in code.
    int integrity = CheckIntegrity(&code);
    if (integrity == 0) {
      DB_LOG_ERROR("[DB] Database is corrupted. Attempting recovery...");
      // The results of these repairs are ignored on purpose of the second check, which alone
      // decides whether the file is kept.
      ExecuteSQL("PRAGMA wal_checkpoint(TRUNCATE);");
      ExecuteSQL("VACUUM;");
      ExecuteSQL("REINDEX;");
      integrity = CheckIntegrity(&code);
      if (integrity == 0) DB_LOG_ERROR("[DB] Recovery failed. Database is still corrupted.");
    }
    const bool damaged = integrity == 0 || (integrity < 0 && IsCorruptionCode(code));
    if (damaged) {
      // The order matters: the log is marked to be kept, then the connection is closed, and only
      // then are the files renamed.
      KeepWalOnClose();
      CloseDatabase();
      if (!may_replace || !MoveAside(path)) {
        last_open_failure_ = OpenFailure::kCorrupt;
        return false;
      }
      DB_LOG_DEBUG("[DB] Creating new database...");
      continue;
    }

    if (ApplyPragmas()) {
      {
        // The path has its own mutex, so GetCurrentPath need not wait for the connection lock.
        std::lock_guard path_lock(path_mutex_);
        database_path_ = path;
      }
      initialized_ = true;
      DB_LOG_DEBUG("SQLite database initialized at: {}", path);
      return true;
    }
    const int pragma_code = last_failure_code_;
    if (IsCorruptionCode(pragma_code)) KeepWalOnClose();
    CloseDatabase();
    if (may_replace && IsCorruptionCode(pragma_code) && MoveAside(path)) continue;
    last_open_failure_ = Classify(pragma_code);
    return false;
  }
  return false;
}

bool SQLiteManager::CreateDatabaseFolder(const std::string& path) {
  namespace fs = std::filesystem;
  fs::path folder = fs::path(path).parent_path();
  std::error_code ec;
  if (folder.empty() || folder == ".") folder = fs::current_path(ec) / "database";
  // These calls use the throwing overloads, so a denied path arrives in the catch and becomes a
  // plain false.
  try {
    if (!fs::exists(folder)) {
      DB_LOG_DEBUG("[DB] Creating database directory: {}", folder.string());
      if (!fs::create_directories(folder)) {
        DB_LOG_ERROR("[DB] create_directories returned false for: {}", folder.string());
        return false;
      }
      DB_LOG_DEBUG("[DB] Database directory created successfully");
    }
  } catch (const std::exception& e) {
    DB_LOG_T_ERROR("] [DB] Failed to create directory: {} for path: {}", e.what(), folder.string());
    return false;
  }
  // Takes an error code, so a missing backup folder does not stop the database from opening.
  fs::create_directories(folder / "backup", ec);  // best effort
  return true;
}

// On success db_ is open with its timeout and commit hook set; on failure it is null and
// last_failure_code_ holds the reason.
bool SQLiteManager::OpenDatabase(const std::string& path) {
  const int rc =
      sqlite3_open_v2(path.c_str(), &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX, nullptr);
  if (rc == SQLITE_OK) {
    sqlite3_extended_result_codes(db_, 0);
    // SQLite waits up to this long by itself before it reports busy. The retries in RunText and
    // Prepare come on top of that.
    sqlite3_busy_timeout(db_, busy_timeout_ms_);
    // Counts the commits of this connection. The hook is a plain C callback, so the manager is
    // passed as its argument and must outlive the connection. Relaxed order is enough for a
    // counter that guards no other data.
    sqlite3_commit_hook(
        db_,
        [](void* self) {
          static_cast<SQLiteManager*>(self)->commits_.fetch_add(1, std::memory_order_relaxed);
          return 0;  // the commit goes ahead
        },
        this);
    return true;
  }
  last_failure_code_ = rc;
  // SQLite usually hands out a handle even when the open fails, for its message, and it still has
  // to be closed. It is null when no memory could be had for it, hence the second source of text.
  DB_LOG_ERROR("Cannot open database: {}", db_ != nullptr ? sqlite3_errmsg(db_) : sqlite3_errstr(rc));
  if (db_ != nullptr) sqlite3_close_v2(db_);
  db_ = nullptr;
  return false;
}

// Writes to code only when it returns -1, so the caller must set a start value. The first row
// decides: it is "ok" for an intact file and otherwise describes a problem.
int SQLiteManager::CheckIntegrity(int* code) {
  sqlite3_stmt* statement = nullptr;
  int rc = sqlite3_prepare_v2(db_, "PRAGMA integrity_check;", -1, &statement, nullptr);
  if (rc != SQLITE_OK) {
    *code = rc;
    if (statement != nullptr) sqlite3_finalize(statement);
    return -1;
  }
  int result = 1;
  rc = sqlite3_step(statement);
  if (rc == SQLITE_ROW) {
    const unsigned char* text = sqlite3_column_text(statement, 0);
    if (text != nullptr && std::string_view(reinterpret_cast<const char*>(text)) != "ok") {
      DB_LOG_ERROR("[DB] Integrity check failed: {}", reinterpret_cast<const char*>(text));
      result = 0;
    } else {
      DB_LOG_DEBUG("[DB] Integrity check passed");
    }
  } else if (rc != SQLITE_DONE) {
    *code = rc;
    result = -1;
  }
  sqlite3_finalize(statement);
  return result;
}

// Needs the connection closed first. False means the main file is still in its place, and the
// caller must then not open a new one there.
bool SQLiteManager::MoveAside(const std::string& path) {
  namespace fs = std::filesystem;
  std::error_code ec;
  // For example vantorix.db.corrupted, or vantorix.db.corrupted_1700000000 if the first name is
  // taken.
  std::string target = path + ".corrupted";
  // An earlier salvage copy is never overwritten.
  if (fs::exists(target, ec)) target = path + ".corrupted_" + std::to_string(SystemClock().UnixSeconds());
  fs::rename(path, target, ec);
  if (ec) {
    DB_LOG_ERROR("[DB] Failed to move damaged database aside: {}", ec.message());
    return false;
  }
  // The companions travel with the file: the -wal holds its last transactions.
  for (const char* suffix : {"-wal", "-shm"}) {
    if (fs::exists(path + suffix, ec)) {
      // By now the main file has moved, so a companion that can't follow is only logged and the
      // result stays true.
      fs::rename(path + suffix, target + suffix, ec);
      if (ec) DB_LOG_WARN("[DB] Could not move {}{}: {}", path, suffix, ec.message());
    }
  }
  DB_LOG_DEBUG("[DB] Corrupted database moved to: {}", target);
  return true;
}

bool SQLiteManager::ApplyPragmas() {
  std::vector<std::string> pragmas;
  pragmas.push_back("PRAGMA journal_mode = WAL;");
  pragmas.push_back("PRAGMA synchronous = NORMAL;");
  pragmas.push_back("PRAGMA busy_timeout = " + std::to_string(busy_timeout_ms_) + ";");
  // A negative cache_size is a size in KiB; a positive one would be a number of pages.
  pragmas.push_back("PRAGMA cache_size = -" + std::to_string(cache_size_kib_) + ";");
  if (temp_store_memory_) pragmas.push_back("PRAGMA temp_store = MEMORY;");
  // Widened before multiplying: 2048 MiB is 2147483648 bytes, one more than a 32-bit int holds. 64
  // MiB gives 67108864.
  pragmas.push_back("PRAGMA mmap_size = " + std::to_string(static_cast<long long>(mmap_size_mib_) * 1048576) + ";");
  pragmas.push_back("PRAGMA page_size = " + std::to_string(page_size_) + ";");
  if (incremental_auto_vacuum_) pragmas.push_back("PRAGMA auto_vacuum = INCREMENTAL;");
  if (wal_tuning_) {
    // The log is checkpointed once it reaches 1000 pages, and the file left afterwards is limited
    // to 4 MiB (4194304 bytes).
    pragmas.push_back("PRAGMA wal_autocheckpoint = 1000;");
    pragmas.push_back("PRAGMA journal_size_limit = 4194304;");
  }
  // SQLite keeps this setting per connection, not in the file, so it has to be set at each open.
  pragmas.push_back("PRAGMA foreign_keys = ON;");
  for (const auto& pragma : pragmas) {
    if (!ExecuteSQL(pragma)) {
      DB_LOG_T_ERROR("] Failed to execute pragma: {}", pragma);
      return false;
    }
  }
  return true;
}

// Runs all the statements in the text, one after another; those before a failing one have already
// taken effect unless a transaction covers them.
bool SQLiteManager::ExecuteSQL(const std::string& sql) { return RunText(sql, false); }

// Refuses a text with a second statement before the first has run. Trailing blanks or comments are
// accepted.
bool SQLiteManager::ExecuteSingleStatement(const std::string& sql) { return RunText(sql, true); }

// Prepares and runs the text statement by statement instead of using sqlite3_exec, so that a busy
// one can be repeated without running its predecessors twice.
bool SQLiteManager::RunText(const std::string& sql, bool single_only) {
  std::lock_guard lock(connection_mutex_);
  if (db_ == nullptr) return false;

  if (IsWriteText(sql)) {
    ++write_counter_;
    DB_LOG_DEBUG("[SQL_WRITE #{}] Table: {} | Size: {} bytes | Kind: {}", write_counter_, WriteTableName(sql),
                 sql.size(), StatementKind(sql));
  }
  // A checkpoint that finds the database busy can be left for later, so it is neither retried nor
  // reported as an error here.
  const bool checkpoint = sql.find("wal_checkpoint") != std::string::npos;
  // Remembers whether a transaction was already open, for the rollback decision at the end.
  const bool was_autocommit = sqlite3_get_autocommit(db_) != 0;

  // Counted over the whole text, not per statement: the third busy result ends the run, wherever
  // the first two occurred.
  int attempt = 0;
  int failure_code = SQLITE_OK;
  std::string failure_text;
  bool busy_exhausted = false;

  const char* cursor = sql.c_str();
  const char* const end = cursor + sql.size();
  while (cursor < end && failure_code == SQLITE_OK) {
    sqlite3_stmt* statement = nullptr;
    const char* tail = nullptr;
    int rc = sqlite3_prepare_v2(db_, cursor, static_cast<int>(end - cursor), &statement, &tail);
    if (rc == SQLITE_OK && statement == nullptr) {  // only blanks or a comment left
      cursor = tail;
      continue;
    }
    if (rc == SQLITE_OK && single_only) {
      sqlite3_stmt* next = nullptr;
      // Compiles the rest without running it. No statement and no error means only blanks or
      // comments follow; text that fails to compile counts as a second statement.
      const int next_rc = sqlite3_prepare_v2(db_, tail, static_cast<int>(end - tail), &next, nullptr);
      if (next != nullptr || next_rc != SQLITE_OK) {
        if (next != nullptr) sqlite3_finalize(next);
        sqlite3_finalize(statement);
        failure_code = SQLITE_MISUSE;
        failure_text = "more than one statement in the text";
        break;
      }
    }
    if (rc == SQLITE_OK) {
      do {
        rc = sqlite3_step(statement);
      } while (rc == SQLITE_ROW);
      if (rc == SQLITE_DONE) rc = SQLITE_OK;
    }
    // Read before finalizing, while the connection still holds this statement's message.
    if (rc != SQLITE_OK) failure_text = sqlite3_errmsg(db_);
    if (statement != nullptr) sqlite3_finalize(statement);
    if (rc == SQLITE_OK) {
      cursor = tail;
      continue;
    }
    if (IsBusyCode(rc) && !checkpoint) {
      // The statements before this one have run: retry only this one.
      ++attempt;
      // Waits 100, 200 and then 300 ms. The cursor has not moved, so continue prepares the same
      // statement again.
      SleepMs(100 * attempt);
      if (attempt < kRetryAttempts) continue;
      busy_exhausted = true;
    }
    failure_code = rc;
  }

  if (failure_code == SQLITE_OK) return true;
  last_failure_code_ = failure_code;

  // "BEGIN; INSERT ...; COMMIT;" that fails at the INSERT is rolled back here. Inside
  // ExecuteTransaction autocommit was already off, so the rollback is left to that method.
  if (was_autocommit && sqlite3_get_autocommit(db_) == 0) {
    // Never leave the shared connection inside a transaction this text opened.
    sqlite3_exec(db_, "ROLLBACK;", nullptr, nullptr, nullptr);
    DB_LOG_WARN("[DB] Rolled back the transaction left open by a failed statement");
  }
  if (checkpoint) return false;
  if (busy_exhausted) {
    DB_LOG_T_ERROR("] SQL error: Database busy after {} retries | Caller: {} | SQL: {}...", kRetryAttempts,
                   ExecCategory(sql), DescribeSql(sql, 50));
  } else {
    DB_LOG_T_ERROR("] SQL error: {} | SQL: {}...", failure_text.empty() ? "Unknown error" : failure_text,
                   DescribeSql(sql, 100));
  }
  return false;
}

// The caller owns the raw statement and must pass it to FinalizeStatement; null means the prepare
// failed or the connection is closed.
sqlite3_stmt* SQLiteManager::PrepareStatement(const std::string& sql) { return Prepare(sql, nullptr); }

// Compiles the first statement of the text. If has_tail is given, it is set on success to whether
// more SQL follows, and left untouched on failure.
sqlite3_stmt* SQLiteManager::Prepare(const std::string& sql, bool* has_tail) {
  std::lock_guard lock(connection_mutex_);
  if (db_ == nullptr) return nullptr;
  for (int attempt = 1;; ++attempt) {
    sqlite3_stmt* statement = nullptr;
    const char* tail = nullptr;
    const int rc = sqlite3_prepare_v2(db_, sql.c_str(), static_cast<int>(sql.size()), &statement, &tail);
    if (rc == SQLITE_OK && statement != nullptr) {
      if (has_tail != nullptr) {
        *has_tail = false;
        const char* end = sql.c_str() + sql.size();
        if (tail != nullptr && tail < end) {
          sqlite3_stmt* next = nullptr;
          // Compiled only to see whether anything is there, then finalized without being stepped.
          const int next_rc = sqlite3_prepare_v2(db_, tail, static_cast<int>(end - tail), &next, nullptr);
          *has_tail = next != nullptr || next_rc != SQLITE_OK;
          if (next != nullptr) sqlite3_finalize(next);
        }
      }
      return statement;
    }
    if (statement != nullptr) sqlite3_finalize(statement);
    // A blank or comment-only text compiles without error but gives no statement. It is recorded
    // as misuse, so the caller does not find SQLITE_OK beside a null statement.
    last_failure_code_ = rc == SQLITE_OK ? SQLITE_MISUSE : rc;
    if (rc == SQLITE_OK) {
      DB_LOG_T_ERROR("] Failed to prepare statement: empty statement | SQL: {}", DescribeSql(sql, 400));
      return nullptr;
    }
    if (IsBusyCode(rc)) {
      // Also sleeps after the last try, so a prepare that stays busy costs 600 ms on top of
      // SQLite's own waits.
      SleepMs(100 * attempt);
      if (attempt < kRetryAttempts) continue;
      DB_LOG_T_ERROR("] Failed to prepare statement: Database busy after {} retries | Caller: {} | SQL: {}...",
                     kRetryAttempts, PrepareCategory(sql), DescribeSql(sql, 50));
      return nullptr;
    }
    DB_LOG_T_ERROR("] Failed to prepare statement: {} | SQL: {}", sqlite3_errmsg(db_), DescribeSql(sql, 400));
    return nullptr;
  }
}

// Null only when the connection is closed. If the prepare fails, the wrapper comes back without a
// statement but with the code, so callers must check more than the pointer.
std::unique_ptr<SQLiteStatement> SQLiteManager::CreateStatement(const std::string& sql) {
  std::lock_guard lock(connection_mutex_);
  if (db_ == nullptr) return nullptr;
  bool has_tail = false;
  sqlite3_stmt* statement = Prepare(sql, &has_tail);
  // The lock is held since before Prepare, so last_failure_code_ belongs to this text and not to
  // another thread's. SQLITE_ERROR makes sure a null statement is not paired with success.
  const int code =
      statement != nullptr ? SQLITE_OK : (last_failure_code_ != SQLITE_OK ? last_failure_code_ : SQLITE_ERROR);
  auto wrapper = std::make_unique<SQLiteStatement>(this, statement, code);
  wrapper->SetHasTrailingStatement(has_tail);
  return wrapper;
}

void SQLiteManager::FinalizeStatement(sqlite3_stmt* statement) {
  if (statement != nullptr) sqlite3_finalize(statement);
}

// Commits when the body returns true and rolls back when it returns false or throws a standard
// exception. The lock is held throughout, so other threads' statements can't slip into the
// transaction. SQLite does not nest BEGIN: a call from inside the body returns false.
bool SQLiteManager::ExecuteTransaction(const std::function<bool()>& body) {
  std::lock_guard lock(connection_mutex_);
  if (!BeginTransaction()) return false;
  try {
    // Thrown inside the try so that an empty function also ends in the rollback below.
    if (!body) throw std::bad_function_call();
    if (body()) {
      if (CommitTransaction()) return true;
      // A commit refused as busy leaves the transaction open; without this rollback the next BEGIN
      // would fail.
      RollbackTransaction();
      return false;
    }
    RollbackTransaction();
    return false;
  } catch (const std::exception& e) {
    DB_LOG_ERROR("Transaction failed: {}", e.what());
    RollbackTransaction();
    return false;
  }
}

// A plain BEGIN is deferred: SQLite takes the write lock at the first write, so a busy result can
// still come from a statement in the body.
bool SQLiteManager::BeginTransaction() { return ExecuteSQL("BEGIN TRANSACTION;"); }
bool SQLiteManager::CommitTransaction() { return ExecuteSQL("COMMIT;"); }
bool SQLiteManager::RollbackTransaction() { return ExecuteSQL("ROLLBACK;"); }

// Rows changed by the latest INSERT, UPDATE or DELETE on the shared connection. Read it inside the
// ExecuteTransaction body, or another thread's write may have replaced the number.
int SQLiteManager::GetChanges() {
  std::lock_guard lock(connection_mutex_);
  return db_ == nullptr ? 0 : sqlite3_changes(db_);
}

std::string SQLiteManager::GetLastError() {
  std::lock_guard lock(connection_mutex_);
  return db_ == nullptr ? std::string("Database not initialized") : std::string(sqlite3_errmsg(db_));
}

// Shared by all threads in the same way as GetChanges. Gives -1 when closed, while 0 is SQLite's
// answer before any insert.
std::int64_t SQLiteManager::GetLastInsertRowId() {
  std::lock_guard lock(connection_mutex_);
  return db_ == nullptr ? -1 : sqlite3_last_insert_rowid(db_);
}

SQLiteManager::CheckpointResult SQLiteManager::PerformCheckpoint(const std::string& mode) {
  CheckpointResult result;
  std::lock_guard lock(connection_mutex_);
  if (db_ == nullptr) {
    DB_LOG_ERROR("[CHECKPOINT] ERROR: Database not initialized");
    return result;
  }
  if (mode != "PASSIVE" && mode != "FULL" && mode != "RESTART" && mode != "TRUNCATE") {
    DB_LOG_ERROR("[CHECKPOINT] ERROR: Unknown checkpoint mode: {}", mode);
    return result;
  }
  const std::string sql = "PRAGMA wal_checkpoint(" + mode + ");";
  sqlite3_stmt* statement = nullptr;
  if (sqlite3_prepare_v2(db_, sql.c_str(), -1, &statement, nullptr) != SQLITE_OK) {
    DB_LOG_ERROR("[CHECKPOINT] ERROR: Failed to prepare checkpoint: {}", sqlite3_errmsg(db_));
    if (statement != nullptr) sqlite3_finalize(statement);
    return result;
  }
  const int rc = sqlite3_step(statement);
  if (rc == SQLITE_ROW) {
    result.busy = sqlite3_column_int(statement, 0);
    result.log_frames = sqlite3_column_int(statement, 1);
    result.checkpointed_frames = sqlite3_column_int(statement, 2);
    // Not being busy is not enough. With 120 frames in the log and none checkpointed the result is
    // a failure, while an empty log is a success. Outside WAL mode SQLite reports -1 for both,
    // which fails as well.
    result.success = result.busy == 0 && (result.log_frames == 0 || result.checkpointed_frames >= 1);
    DB_LOG_DEBUG("[CHECKPOINT_DETAIL] Mode={} Busy={} LogFrames={} Checkpointed={} Success={}", mode, result.busy,
                 result.log_frames, result.checkpointed_frames, result.success ? "TRUE" : "FALSE (FAKE!)");
  } else if (IsBusyCode(rc)) {
    result.busy = 1;
    DB_LOG_WARN("[CHECKPOINT] Skipped: database {} (rc={})", Primary(rc) == SQLITE_BUSY ? "busy" : "locked", rc);
  } else {
    DB_LOG_ERROR("[CHECKPOINT] ERROR: Unexpected result from checkpoint: {}", rc);
  }
  sqlite3_finalize(statement);
  return result;
}

// Does nothing unless Initialize succeeded, so calling it again is harmless; the destructor relies
// on that. Afterwards Initialize may open a database again.
void SQLiteManager::Shutdown() {
  std::lock_guard lock(connection_mutex_);
  if (!initialized_ || db_ == nullptr) return;
  DB_LOG_DEBUG("[DB] Performing final checkpoint before shutdown...");
  // Copies the log into the main file while the connection is still open. A failure is logged and
  // the shutdown goes on.
  if (sqlite3_wal_checkpoint_v2(db_, nullptr, SQLITE_CHECKPOINT_FULL, nullptr, nullptr) != SQLITE_OK) {
    DB_LOG_ERROR("[DB] Warning: Checkpoint failed: {}", sqlite3_errmsg(db_));
  } else {
    DB_LOG_DEBUG("[DB] Checkpoint completed successfully");
  }
  sqlite3_stmt* statement = nullptr;
  // The && skips the step when the prepare fails. A damaged file is only reported here; moving it
  // aside is left to the next Initialize.
  if (sqlite3_prepare_v2(db_, "PRAGMA integrity_check;", -1, &statement, nullptr) == SQLITE_OK &&
      sqlite3_step(statement) == SQLITE_ROW) {
    const unsigned char* text = sqlite3_column_text(statement, 0);
    if (text != nullptr && std::string_view(reinterpret_cast<const char*>(text)) != "ok") {
      DB_LOG_ERROR("[DB] WARNING: Database integrity check failed: {}", reinterpret_cast<const char*>(text));
    }
  }
  // Must come before the close, or this statement would keep the connection alive and set off the
  // warning in CloseDatabase.
  if (statement != nullptr) sqlite3_finalize(statement);
  CloseDatabase();
  initialized_ = false;
  {
    std::lock_guard path_lock(path_mutex_);
    database_path_.clear();
  }
  DB_LOG_DEBUG("[DB] Database shutdown complete");
}

void SQLiteManager::KeepWalOnClose() {
  // Closing the last connection deletes the -wal; a damaged file keeps its
  // log, which may hold its last transactions, for the salvage copy.
  int persist = 1;
  if (db_ != nullptr) sqlite3_file_control(db_, "main", SQLITE_FCNTL_PERSIST_WAL, &persist);
}

void SQLiteManager::CloseDatabase() {
  if (db_ == nullptr) return;
  if (sqlite3_next_stmt(db_, nullptr) != nullptr) {
    DB_LOG_WARN("[DB] Statements are still open; the connection is freed when the last one is finalized");
  }
  // Unlike sqlite3_close, the v2 form does not refuse when statements are open. The pointer can be
  // cleared at once, and SQLite frees the connection later.
  sqlite3_close_v2(db_);
  db_ = nullptr;
}

bool SQLiteManager::IsInitialized() const { return initialized_; }

bool SQLiteManager::IsOpen() {
  std::lock_guard lock(connection_mutex_);
  return db_ != nullptr;
}

// Empty before Initialize succeeds and after Shutdown. Takes only the path mutex, so it does not
// wait behind a long transaction.
std::string SQLiteManager::GetCurrentPath() const {
  std::lock_guard lock(path_mutex_);
  return database_path_;
}

// Describes the last attempt to open; it is kNone after a success, even if a damaged file was
// replaced on the way.
SQLiteManager::OpenFailure SQLiteManager::LastOpenFailure() const {
  std::lock_guard lock(connection_mutex_);
  return last_open_failure_;
}

// Takes effect at once on an open connection, and the stored value is used again by OpenDatabase
// and ApplyPragmas at the next open.
void SQLiteManager::SetBusyTimeoutMs(int milliseconds) {
  std::lock_guard lock(connection_mutex_);
  busy_timeout_ms_ = milliseconds;
  if (db_ != nullptr) sqlite3_busy_timeout(db_, milliseconds);
}

int SQLiteManager::BusyTimeoutMs() const {
  std::lock_guard lock(connection_mutex_);
  return busy_timeout_ms_;
}

}  // namespace Vantorix::Database
