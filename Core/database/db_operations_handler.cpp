// The facade's core: lifecycle, guarded execution, recovery and the generic
// operations. Domain and alert operations live in their own files.
#include "Core/database/db_operations_handler.h"

#include <chrono>
#include <filesystem>
#include <future>
#include <memory>
#include <thread>

#include "Core/database/db_log.h"
#include "Core/database/db_result_make.h"
#include "Core/database/db_write_queue.h"
#include "Core/database/sql_text.h"
#include "Core/database/sqlite_manager.h"

namespace Vantorix::Database {
namespace {

// The number only labels log lines of QueueWriteOperation and has no effect on the queue. It is
// atomic because requests can come from several threads at once.
std::atomic<std::uint32_t> g_request_counter{0};

// Transactions of this facade open on the calling thread: no recovery may
// close the connection under one.
thread_local int t_open_transactions = 0;

// Binds params to the statement; false (with a reason) on a count mismatch or
// a failed bind.
bool BindAll(SQLiteStatement& statement, const DbParams& params, std::string& reason) {
  // SQLite treats an unbound parameter as NULL, so a list that is too short would otherwise run
  // and store or compare NULLs. The count is therefore checked before the first bind.
  if (statement.ParameterCount() != static_cast<int>(params.size())) {
    reason = "Statement takes " + std::to_string(statement.ParameterCount()) + " parameters, " +
             std::to_string(params.size()) + " given";
    return false;
  }
  for (std::size_t i = 0; i < params.size(); ++i) {
    // The vector counts from 0 and SQLite from 1, so params[0] goes to parameter 1; the error text
    // uses the SQLite number.
    if (!statement.BindValue(static_cast<int>(i) + 1, params[i])) {
      reason = "Failed to bind parameter " + std::to_string(i + 1);
      return false;
    }
  }
  return true;
}

// Reads every remaining row of a stepped statement as texts.
bool ReadRows(SQLiteStatement& statement, DbRows& rows) {
  rows.clear();
  while (statement.Step()) {
    const int columns = statement.ColumnCount();
    std::vector<std::string> row;
    row.reserve(static_cast<std::size_t>(columns));
    // NULL becomes an empty string, so callers cannot tell it from empty text. A query that needs
    // the difference must select it as a column of its own.
    for (int c = 0; c < columns; ++c) row.push_back(statement.IsNull(c) ? std::string() : statement.ColumnText(c));
    rows.push_back(std::move(row));
  }
  // The loop also ends when a step fails. Clearing the rows keeps a partial result from being
  // taken for a complete one.
  if (statement.Failed()) {
    rows.clear();
    return false;
  }
  return true;
}

// Backslashes are doubled for the log text: C:\data is written as "C:\\data". The result is for
// reading and is no longer usable as a path.
std::string Quoted(const std::filesystem::path& path) {
  std::string out = "\"";
  for (char c : path.string()) {
    if (c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

}  // namespace

DbOperationsHandler* DbOperationsHandler::GetInstance() {
  // The parts the facade uses at its destruction are created first, so they
  // are destroyed after it.
  Logger::GetInstance();
  SQLiteManager::GetInstance();
  DbWriteQueue::GetInstance();
  static DbOperationsHandler instance;
  return &instance;
}

DbOperationsHandler::DbOperationsHandler() { DB_LOG_T_DEBUG("] [DB_HANDLER] Database operations handler created"); }

// After an explicit Shutdown the flag is false and nothing happens here. Exceptions are swallowed
// because one leaving a destructor would end the process.
DbOperationsHandler::~DbOperationsHandler() {
  try {
    if (initialized_) {
      DB_LOG_T_INFO("] [DB_HANDLER] Shutting down database handler...");
      Shutdown();
    }
  } catch (...) {
  }
}

// Only the pointer is stored; this class does not take over the object here.
void DbOperationsHandler::SetHardwareMonitor(TopProcessSource* source) {
  std::lock_guard lock(mutex_);
  hardware_monitor_ = source;
}

// The synchronous operations run their bodies through here with mutex_ held, so bodies from
// different threads do not overlap. A body may call another operation on the same thread, which
// relies on mutex_ being recursive. Exceptions become failed results and do not reach the caller.
// Calls refused by the state tests are neither logged nor counted as errors.
DbResult DbOperationsHandler::SafeExecute(std::function<DbResult()> body, const std::string& name) {
  if (emergency_shutdown_) return Fail("Emergency shutdown in progress", kDbErrorEmergencyShutdown);
  if (!initialized_) return Fail("Database not initialized", kDbErrorNotInitialized);
  // Five failures in a row make the next call attempt recovery before its own body runs. The
  // counter is reset whatever the outcome, so another attempt needs five new failures. With a
  // transaction open on this thread the attempt is put off, because recovery may close the
  // connection.
  if (consecutive_errors_ >= 5 && t_open_transactions == 0) {
    DB_LOG_T_ERROR("] [DB_HANDLER] Too many consecutive errors, attempting recovery...");
    EmergencyRecovery();
    consecutive_errors_ = 0;
  }
  std::lock_guard lock(mutex_);
  // A failed recovery may have closed the database since the test above.
  if (!initialized_) return Fail("Database not initialized", kDbErrorNotInitialized);
  DbResult result;
  try {
    if (!body) throw std::bad_function_call();
    result = body();
  } catch (const std::exception& e) {
    result = Fail(e.what(), kDbErrorException);
  } catch (...) {
    result = Fail("Unknown exception", kDbErrorException);
  }
  if (result.success) {
    // One success ends the run, so scattered failures do not add up to a recovery. Nested calls
    // count separately: a failed operation inside a transaction that then rolls back adds two.
    consecutive_errors_ = 0;
  } else {
    ++consecutive_errors_;
    DB_LOG_T_ERROR("] [DB_HANDLER] {} failed: {}", name, result.error_message);
  }
  return result;
}

// Recovery has two stages. The indexes are first rebuilt on the open connection, and only if the
// integrity check does not come back clean is the connection closed and reopened.
// RecoverConnection locks mutex_ again on this thread, so the mutex has to stay recursive.
DbResult DbOperationsHandler::EmergencyRecovery() {
  std::lock_guard lock(mutex_);
  if (shutting_down_ || emergency_shutdown_) return RecoverConnection();  // refused there, with its reason
  SQLiteManager* manager = SQLiteManager::GetInstance();
  DB_LOG_T_INFO("] [DB_HANDLER] Starting emergency recovery...");
  if (initialized_) {
    DB_LOG_T_INFO("] [DB_HANDLER] Attempting index repair...");
    manager->ExecuteSQL("REINDEX;");
    // The check returns a single row "ok" when it finds nothing and descriptions of problems
    // otherwise, so the first row decides. The statement lives in this block and is destroyed
    // before RecoverConnection closes the connection under it.
    auto check = manager->CreateStatement("PRAGMA integrity_check;");
    if (check && check->Step() && check->ColumnText(0) == "ok") {
      DB_LOG_T_INFO("] [DB_HANDLER] Index repair successful");
      consecutive_errors_ = 0;
      return Ok();
    }
  }
  return RecoverConnection();
}

// This blocks the caller for more than a second with mutex_ held, so the other synchronous
// operations wait until the connection is back or given up.
DbResult DbOperationsHandler::RecoverConnection() {
  std::lock_guard lock(mutex_);
  // The shut-down drains and stops the writer and then closes the
  // connection: a recovery in between would reopen it, or restart the writer.
  if (shutting_down_ || emergency_shutdown_) {
    DB_LOG_T_WARN("] [DB_HANDLER] Emergency recovery refused: database shutdown has begun");
    return Fail("Emergency shutdown in progress", kDbErrorEmergencyShutdown);
  }
  SQLiteManager* manager = SQLiteManager::GetInstance();
  DB_LOG_T_INFO("] [DB_HANDLER] Performing full database recovery...");
  DbWriteQueue* queue = DbWriteQueue::GetInstance();
  // Queued tasks can use SQLiteManager directly without taking mutex_, so the lock alone does not
  // keep them off the connection while it is closed. The writer has to be paused before the
  // shutdown.
  queue->Pause();
  // The destructor resumes the writer on every way out, including the failed reopen and an
  // exception.
  struct ResumeAtEnd {
    DbWriteQueue* queue;
    ~ResumeAtEnd() { queue->Resume(); }
  } resume{queue};
  manager->Shutdown();
  std::this_thread::sleep_for(std::chrono::seconds(1));
  DbResult result = OpenConnection(db_path_);
  if (!result.success) {
    // From here SafeExecute answers "not initialized" until Initialize or a later recovery
    // succeeds.
    initialized_ = false;
    DB_LOG_T_ERROR("] [DB_HANDLER] Emergency recovery failed");
    return result;
  }
  initialized_ = true;
  // The writer may never have been started: Initialize returns before Start when its own open
  // fails, and a recovery can follow that.
  if (!queue->IsRunning()) queue->Start();
  DB_LOG_T_INFO("] [DB_HANDLER] Emergency recovery successful");
  manager->ExecuteSQL("REINDEX;");
  return result;
}

// Both callers hold mutex_. An existing file is opened and checked first, and a damaged one is
// moved aside so that the last Initialize starts a new database at the same path. For a sound file
// the manager is already open when that last call is reached.
DbResult DbOperationsHandler::OpenConnection(const std::string& path) {
  namespace fs = std::filesystem;
  SQLiteManager* manager = SQLiteManager::GetInstance();
  if (!path.empty()) {
    const fs::path folder = fs::path(path).parent_path();
    // A bare file name such as data.db has an empty parent, so there is nothing to create. A
    // failed creation is only logged here; opening the database then decides the result.
    if (!folder.empty() && folder != "." && !fs::exists(folder)) {
      try {
        fs::create_directories(folder);
        DB_LOG_T_DEBUG("] [DB_HANDLER] Created database directory: {}", Quoted(folder));
      } catch (const std::exception& e) {
        DB_LOG_T_ERROR("] [DB_HANDLER] Failed to create directory: {}", e.what());
      }
    }
    std::error_code ec;
    if (fs::is_regular_file(path, ec)) {
      DB_LOG_T_DEBUG("] [DB_HANDLER] Existing database found, checking integrity...");
      if (!manager->Initialize(path)) {
        // Corrupt files are set aside by the manager itself; anything else
        // (busy, locked, read-only, permissions) must never move the file.
        return Fail("Failed to initialize SQLite manager", kDbErrorException);
      }
      // Only a check that ran and answered something other than "ok" clears this flag. If the
      // check cannot be run, the file stays in place.
      bool sound = true;
      {
        // The inner block ends the statement's life before the manager is shut down below.
        // quick_check skips the comparison of index content with the tables, which makes it faster
        // at start-up than the integrity_check used in EmergencyRecovery.
        auto check = manager->CreateStatement("PRAGMA quick_check;");
        if (check && check->Step()) {
          const std::string text = check->ColumnText(0);
          if (text != "ok") {
            DB_LOG_T_WARN("] [DB_HANDLER] Integrity check failed: {}", text);
            sound = false;
          }
        }
      }
      if (!sound) {
        // The connection must be closed before the rename, since Windows can refuse to rename a
        // file that is open.
        manager->Shutdown();
        DB_LOG_T_WARN("] [DB_HANDLER] Database needs recovery");
        try {
          // The seconds keep copies of different incidents apart: data.db becomes
          // data.db.corrupted_1000000 in the same folder.
          const std::string target = path + ".corrupted_" + std::to_string(SystemClock().UnixSeconds());
          fs::rename(path, target);
          DB_LOG_T_DEBUG("] [DB_HANDLER] Corrupted database backed up to: {}", target);
          // SQLite finds these side files by the name of the database. They move with it so that
          // the copy keeps its log and the new database does not meet a log that belongs to the
          // old one. The error code keeps a failed move from throwing.
          for (const char* suffix : {"-wal", "-shm"}) {
            std::error_code move_ec;
            if (fs::exists(path + suffix, move_ec)) fs::rename(path + suffix, target + suffix, move_ec);
          }
        } catch (const std::exception&) {
          // The file stays where it is, with its -wal: nothing of the log is discarded.
          DB_LOG_T_ERROR("] [DB_HANDLER] Failed to backup corrupted database");
        }
      }
    }
  }
  // This opens the new file after a move, or the old one again if the rename failed.
  if (!manager->Initialize(path)) return Fail("Failed to initialize SQLite manager", kDbErrorException);
  return Ok();
}

// A second call while open returns success without looking at the path, so switching to another
// file needs a Shutdown first.
DbResult DbOperationsHandler::Initialize(const std::string& path) {
  std::lock_guard lock(mutex_);
  if (initialized_) return Ok(0, "Already initialized");
  try {
    DB_LOG_T_DEBUG("] [DB_HANDLER] Initializing database...");
    consecutive_errors_ = 0;
    // Shutdown leaves this flag set; clearing it is what lets the facade be opened again in the
    // same process.
    emergency_shutdown_ = false;
    // The path is kept before the open is tried, because RecoverConnection reopens from it.
    db_path_ = path;
    DbResult result = OpenConnection(path);
    if (!result.success) return result;
    // The flag is set before the writer starts, so a queued task that calls a synchronous
    // operation is not refused.
    initialized_ = true;
    DbWriteQueue::GetInstance()->Start();
    DB_LOG_T_DEBUG("] [DB_HANDLER] Database initialized successfully");
    return result;
  } catch (const std::exception& e) {
    DbResult result = Fail(std::string("Exception during initialization: ") + e.what(), kDbErrorInitException);
    DB_LOG_T_ERROR("] [DB_HANDLER] {}", result.error_message);
    return result;
  } catch (...) {
    DbResult result = Fail("Unknown exception during initialization", kDbErrorInitUnknown);
    DB_LOG_T_ERROR("] [DB_HANDLER] {}", result.error_message);
    return result;
  }
}

// The work is split into three steps: mark the shut-down under the lock, let the writer finish
// without it, then close the connection under the lock again.
DbResult DbOperationsHandler::Shutdown() {
  {
    std::lock_guard lock(mutex_);
    if (!initialized_) return Ok(0, "Not initialized");
    if (shutting_down_) return Ok(0, "Shutdown in progress");
    // initialized_ stays true during the drain so that queued tasks can still use the synchronous
    // operations. Meanwhile this flag makes recovery refuse to run, and a second Shutdown returns
    // at once without waiting for the first.
    shutting_down_ = true;
  }
  DB_LOG_T_DEBUG("] [DB_HANDLER] Shutting down database...");
  // The queue drains and stops without the facade's mutex held: queued tasks
  // that call synchronous operations need it to finish.
  DbWriteQueue* queue = DbWriteQueue::GetInstance();
  if (!queue->WaitForDrain(10000)) {
    DB_LOG_T_WARN("] [DB_HANDLER] Write queue did not drain within timeout; forcing shutdown");
  }
  queue->Stop();

  std::lock_guard lock(mutex_);
  // With mutex_ held no guarded body is running, and the ones that come later are refused before
  // they reach the closed connection.
  emergency_shutdown_ = true;
  SQLiteManager* manager = SQLiteManager::GetInstance();
  // The checkpoint needs the open connection, so it comes before the manager's shutdown. It moves
  // the log into the database file and cuts it to zero length.
  manager->ExecuteSQL("PRAGMA wal_checkpoint(TRUNCATE);");
  manager->Shutdown();
  initialized_ = false;
  shutting_down_ = false;
  DB_LOG_T_DEBUG("] [DB_HANDLER] Database shutdown complete");
  return Ok();
}

// The statement runs on the calling thread and its outcome is returned, unlike ExecuteQueuedSQL,
// which reports failures only in the log.
DbResult DbOperationsHandler::ExecuteSQL(const std::string& sql) {
  return SafeExecute(
      [&]() -> DbResult {
        if (SQLiteManager::GetInstance()->ExecuteSingleStatement(sql)) return Ok();
        return Fail("SQL execution failed");
      },
      "ExecuteSQL");
}

// The empty parameter list means that SQL with placeholders is refused by BindAll instead of
// running with NULLs.
DbResult DbOperationsHandler::QueryRows(const std::string& sql, DbRows& rows) { return QueryRowsBound(sql, {}, rows); }

// Failures in preparing, binding or reading leave rows empty. A call that SafeExecute refuses does
// not touch them, so old content can remain; the result has to be checked first.
DbResult DbOperationsHandler::QueryRowsBound(const std::string& sql, const DbParams& params, DbRows& rows) {
  return SafeExecute(
      [&]() -> DbResult {
        SQLiteManager* manager = SQLiteManager::GetInstance();
        auto statement = manager->CreateStatement(sql);
        if (!statement) return Fail("Failed to create query");
        if (!statement->IsPrepared()) {
          rows.clear();
          return Fail("Failed to prepare query: " + manager->GetLastError());
        }
        std::string reason;
        if (!BindAll(*statement, params, reason)) {
          rows.clear();
          return Fail(reason);
        }
        if (!ReadRows(*statement, rows)) return Fail("Query failed: " + manager->GetLastError());
        return Ok(static_cast<int>(rows.size()));
      },
      "QueryRows");
}

// The value is written only when a row arrives and otherwise keeps what the caller put there. No
// row counts as a failure and adds to the consecutive errors, so this suits queries that return a
// row in any case, such as SELECT COUNT(*).
DbResult DbOperationsHandler::QuerySingleInt(const std::string& sql, int& value) {
  return SafeExecute(
      [&]() -> DbResult {
        SQLiteManager* manager = SQLiteManager::GetInstance();
        auto statement = manager->CreateStatement(sql);
        if (!statement) return Fail("Failed to create query");
        if (!statement->IsPrepared()) return Fail("Failed to prepare query: " + manager->GetLastError());
        if (statement->Step()) {
          value = statement->ColumnInt(0);
          return Ok();
        }
        if (statement->Failed()) return Fail("Query failed: " + manager->GetLastError());
        return Fail("No rows returned");
      },
      "QuerySingleInt");
}

DbResult DbOperationsHandler::ExecuteBound(const std::string& sql, const DbParams& params) {
  return SafeExecute(
      [&]() -> DbResult {
        SQLiteManager* manager = SQLiteManager::GetInstance();
        std::lock_guard connection(manager->ConnectionLock());  // step and change count together
        auto statement = manager->CreateStatement(sql);
        if (!statement) return Fail("Failed to create statement");
        if (!statement->IsPrepared()) return Fail("Failed to prepare statement: " + manager->GetLastError());
        // SQLite prepares only the first statement of a text. Without this test the rest would be
        // skipped and the call would still report success.
        if (statement->HasTrailingStatement()) return Fail("Only one statement is allowed");
        std::string reason;
        if (!BindAll(*statement, params, reason)) return Fail(reason);
        if (!statement->Execute()) return Fail("Statement failed: " + manager->GetLastError());
        return Ok(manager->GetChanges());
      },
      "ExecuteBound");
}

// The name is passed on to SafeExecute, so a failed transaction appears in the log under its
// caller's name.
DbResult DbOperationsHandler::ExecuteTransaction(const std::function<bool()>& body, const std::string& name) {
  return SafeExecute(
      [&]() -> DbResult {
        SQLiteManager* manager = SQLiteManager::GetInstance();
        // While the body runs, operations nested in it go through SafeExecute too. The count keeps
        // them from starting a recovery that would close the connection in the middle of this
        // transaction. It is a counter and not a flag so that nested calls balance.
        ++t_open_transactions;
        bool committed = false;
        try {
          committed = manager->ExecuteTransaction(body);
        } catch (...) {
          // Without this step an exception would leave the count above zero, and this thread would
          // not start a recovery from SafeExecute again.
          --t_open_transactions;
          throw;
        }
        --t_open_transactions;
        if (committed) return Ok();
        return Fail("Transaction rolled back: " + manager->GetLastError());
      },
      name);
}

// Success here means the text was handed to the queue. The SQL is copied into the task, so the
// caller's string need not outlive the call.
DbResult DbOperationsHandler::ExecuteQueuedSQL(const std::string& sql) {
  DbWriteQueue::GetInstance()->EnqueueWrite([sql] {
    if (!SQLiteManager::GetInstance()->ExecuteSQL(sql)) {
      DB_LOG_ERROR("[DB_HANDLER] Failed to execute SQL: {}", DescribeSql(sql, 100));
    }
  });
  return Ok();
}

// The checks match those of ExecuteBound but happen on the writer, so a wrong parameter count is
// also seen only in the log.
DbResult DbOperationsHandler::ExecuteQueuedBound(const std::string& sql, DbParams params) {
  DbWriteQueue::GetInstance()->EnqueueWrite([sql, params = std::move(params)] {
    SQLiteManager* manager = SQLiteManager::GetInstance();
    auto statement = manager->CreateStatement(sql);
    std::string reason;
    // Each step runs only if the one before it passed. The empty branch needs no code because
    // BindAll has already filled in the reason.
    if (!statement || !statement->IsPrepared() || statement->HasTrailingStatement()) {
      reason = "prepare failed";
    } else if (!BindAll(*statement, params, reason)) {
    } else if (!statement->Execute()) {
      reason = manager->GetLastError();
    }
    if (!reason.empty()) DB_LOG_ERROR("[DB_HANDLER] Failed to execute SQL: {} ({})", DescribeSql(sql, 100), reason);
  });
  return Ok();
}

void DbOperationsHandler::QueueWriteOperation(std::function<void()> task, const std::string& caller) {
  const std::uint32_t request = ++g_request_counter;
  DB_LOG_T_DEBUG("] [DB_QUEUE_REQUEST #{}] Write requested by: {}", request, caller);
  DbWriteQueue::GetInstance()->EnqueueWrite(std::move(task));
}

// The task runs on the writer while the caller waits for its result. Do not call this from a body
// inside SafeExecute if the task uses synchronous operations: the caller would hold mutex_ while
// the writer waits for it, until the timeout ends.
bool DbOperationsHandler::RunOnWriterAndWait(std::function<bool()> task, std::int64_t timeout_ms,
                                             const std::string& caller) {
  if (!task) return false;
  DbWriteQueue* queue = DbWriteQueue::GetInstance();
  // On the writer thread itself the task runs directly. Queued, it could not start before the
  // current task ends, and that one would be waiting for it.
  if (queue->IsWorkerThread()) {
    try {
      return task();
    } catch (const std::exception& e) {
      DB_LOG_ERROR("[DB_HANDLER] Write task of {} failed: {}", caller, e.what());
      return false;
    }
  }
  // The promise is shared because the task may outlive this call after a timeout. Sharing also
  // makes the lambda copyable, which std::function requires and a promise by itself is not.
  auto promise = std::make_shared<std::promise<bool>>();
  std::future<bool> future = promise->get_future();
  QueueWriteOperation(
      [task = std::move(task), promise] {
        try {
          promise->set_value(task());
        } catch (...) {
          promise->set_exception(std::current_exception());
        }
      },
      caller);
  // A timeout of zero or less only looks once without waiting. False after a timeout does not mean
  // that nothing was written: the task is not withdrawn and may still run, so it must own what it
  // uses and not refer to the caller's locals.
  if (future.wait_for(std::chrono::milliseconds(timeout_ms > 0 ? timeout_ms : 0)) != std::future_status::ready) {
    DB_LOG_WARN("[DB_HANDLER] Write of {} did not complete within {} ms", caller, timeout_ms);
    return false;
  }
  try {
    return future.get();
  } catch (const std::exception& e) {
    // A refused task breaks its promise; a failing one passes its exception.
    DB_LOG_ERROR("[DB_HANDLER] Write task of {} failed: {}", caller, e.what());
    return false;
  }
}

}  // namespace Vantorix::Database
