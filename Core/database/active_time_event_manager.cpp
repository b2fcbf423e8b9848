/*
 * Turns the session calls into tasks for the database write queue. Times are read when a call is
 * made, not when its task runs, so a delay in the queue does not shift them. Starting a session
 * ends one still open, queues the close of crashed rows and then the insert, and waits briefly for
 * the new id. Heartbeat and end tasks hold the same cell as the insert and do nothing while it is
 * 0, so they count on the insert having run before them.
 */
#include "Core/database/active_time_event_manager.h"

#include <chrono>
#include <stdexcept>
#include <string>
#include <thread>

#include "Core/database/db_log.h"
#include "Core/database/db_operations_handler.h"
#include "Core/database/machine_identity_manager.h"
#include "Core/database/sqlite_manager.h"

namespace Vantorix::Database {
namespace {

using IdCell = std::shared_ptr<std::atomic<std::int32_t>>;

// The task holds its own reference to the cell, so the caller may drop the session right after
// this returns. The duration comes from the row's stored start: a start of 1000 and a `now` of
// 1090 give 90 seconds.
void QueueEnd(const IdCell& cell, std::int64_t now) {
  DbOperationsHandler::GetInstance()->QueueWriteOperation(
      [cell, now] {
        const std::int32_t id = cell->load();
        if (id <= 0) return;  // the insert never produced a row
        SQLiteManager* manager = SQLiteManager::GetInstance();
        // Stays 0 when the start time cannot be read; the row is still marked as ended.
        std::int64_t duration = 0;
        {
          auto query = manager->CreateStatement("SELECT start_time FROM machine_sessions WHERE session_id = ?");
          if (query && query->BindInt(1, id) && query->Step()) duration = now - query->ColumnInt64(0);
        }
        auto update = manager->CreateStatement(
            "UPDATE machine_sessions SET end_time = ?, duration_seconds = ?, is_active = 0, termination_type = "
            "'NORMAL' WHERE session_id = ?");
        if (!update) throw std::runtime_error("[ACTIVE_TIME] Session end not prepared: " + manager->GetLastError());
        update->BindInt64(1, now);
        update->BindInt64(2, duration);
        update->BindInt(3, id);
        // A failed write fails the task: the queue counts and logs it.
        if (!update->Execute()) {
          throw std::runtime_error("[ACTIVE_TIME] Session end not written: " + manager->GetLastError());
        }
        DB_LOG_INFO("[ACTIVE_TIME] Session ended: {}", id);
      },
      "Unknown");
}

}  // namespace

std::int64_t ActiveTimeEventManager::Now() const { return clock_->UnixSeconds(); }

ActiveTimeEventManager& ActiveTimeEventManager::GetInstance() {
  DbOperationsHandler::GetInstance();  // outlives this manager
  static ActiveTimeEventManager instance;
  return instance;
}

void ActiveTimeEventManager::SetClock(const Clock* clock) { clock_ = clock != nullptr ? clock : &SystemClock(); }

std::int32_t ActiveTimeEventManager::GetCurrentSessionId() const { return id_cell_ ? id_cell_->load() : 0; }

void ActiveTimeEventManager::CloseCrashedSessions() {
  // The open session's row, whose insert may still be queued, is not a crash.
  IdCell own = id_cell_;
  DbOperationsHandler::GetInstance()->QueueWriteOperation(
      [own] {
        SQLiteManager* manager = SQLiteManager::GetInstance();
        // A row with start 1000 and last heartbeat 1120 ends at 1120 with a duration of 120.
        // Without a heartbeat it ends at its own start, with a duration of 0.
        auto update = manager->CreateStatement(
            "UPDATE machine_sessions SET end_time = COALESCE(last_heartbeat, start_time), duration_seconds = "
            "COALESCE(last_heartbeat, start_time) - start_time, is_active = 0, termination_type = 'CRASH' WHERE "
            "is_active = 1 AND session_id != ?");
        if (!update) {
          throw std::runtime_error("[ACTIVE_TIME] Crashed sessions not prepared: " + manager->GetLastError());
        }
        // The cell is read when the task runs, so an insert that finished after the queueing is
        // still spared. The 0 used without an id excludes no row that this code treats as valid.
        update->BindInt(1, own ? own->load() : 0);
        // A failed write fails the task: the queue counts and logs it.
        if (!update->Execute()) {
          throw std::runtime_error("[ACTIVE_TIME] Crashed sessions not closed: " + manager->GetLastError());
        }
      },
      "Unknown");
}

void ActiveTimeEventManager::StartNewSession() {
  DbOperationsHandler* db = DbOperationsHandler::GetInstance();
  if (SessionOpen()) {
    // Queued ahead of the crash sweep, so that a session replaced by a new one is recorded as
    // 'NORMAL' and is no longer active when the sweep runs.
    QueueEnd(id_cell_, Now());
    id_cell_.reset();
    session_start_ = 0;
  }
  const std::int64_t now = Now();
  session_start_ = now;
  // Has to be queued before the insert. No session is open at this point, so the sweep spares no
  // row, and a new row already in the table would be closed as a crash.
  CloseCrashedSessions();

  // Flag and cell are shared with the task because it may run after this function has given up
  // waiting and returned.
  auto done = std::make_shared<std::atomic<bool>>(false);
  IdCell cell = std::make_shared<std::atomic<std::int32_t>>(0);
  db->QueueWriteOperation(
      [now, done, cell] {
        // StartNewSession stops waiting however this task ends.
        struct Done {
          std::atomic<bool>& flag;
          ~Done() { flag.store(true); }
        } mark_done{*done};
        SQLiteManager* manager = SQLiteManager::GetInstance();
        // The id comes from this insert itself, never from the connection's
        // last insert, which another thread's insert may have replaced.
        auto insert = manager->CreateStatement(
            "INSERT INTO machine_sessions (start_time, is_active, last_heartbeat) VALUES (?, 1, ?) RETURNING "
            "session_id");
        if (!insert) throw std::runtime_error("[ACTIVE_TIME] Session start not prepared: " + manager->GetLastError());
        insert->BindInt64(1, now);
        insert->BindInt64(2, now);
        const std::int64_t id = insert->Step() ? insert->ColumnInt64(0) : 0;
        // Completes the statement: the row counts as written only then.
        const bool completed = insert->Execute();
        // A failed write fails the task: the queue counts and logs it.
        if (id <= 0 || !completed) {
          throw std::runtime_error("[ACTIVE_TIME] Session start not written: " + manager->GetLastError());
        }
        // Stored before the guard raises the flag, so a caller that sees the flag also sees the
        // id.
        cell->store(static_cast<std::int32_t>(id));
        DB_LOG_INFO("[ACTIVE_TIME] New session started with ID: {}", id);
      },
      "Unknown");

  // Waits at most 50 * 10 ms, about half a second.
  for (int i = 0; i < 50 && !done->load(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  // Kept even when the wait ran out: the session counts as open, and the tasks queued later find
  // the id once the insert has stored it.
  id_cell_ = cell;
  if (cell->load() == 0) DB_LOG_INFO("[ACTIVE_TIME] Warning: Session ID is still 0 after creation attempt");
}

void ActiveTimeEventManager::UpdateSessionHeartbeat() {
  if (!SessionOpen()) return;
  const std::int64_t now = Now();
  // Taken from the start held in memory, on the calling thread: a start of 1000 and a `now` of
  // 1060 give 60. The task gets the finished number and never touches session_start_.
  const std::int64_t duration = now - session_start_;
  const std::string now_text = FormatLocalTime(now, LocalTimeStyle::kDateTime);
  IdCell cell = id_cell_;
  DbOperationsHandler::GetInstance()->QueueWriteOperation(
      [cell, now, duration, now_text] {
        const std::int32_t id = cell->load();
        // Without a row, the credit of the machine's running time below is skipped as well.
        if (id <= 0) return;
        // Credit the machine's running time up to this heartbeat first.
        MachineIdentityManager::ApplyLastSeen(now, now_text);
        // The is_active condition keeps a heartbeat from changing a row that has already been
        // closed.
        auto update = SQLiteManager::GetInstance()->CreateStatement(
            "UPDATE machine_sessions SET last_heartbeat = ?, duration_seconds = ? WHERE session_id = ? AND "
            "is_active = 1");
        SQLiteManager* manager = SQLiteManager::GetInstance();
        if (!update) throw std::runtime_error("[ACTIVE_TIME] Heartbeat not prepared: " + manager->GetLastError());
        update->BindInt64(1, now);
        update->BindInt64(2, duration);
        update->BindInt(3, id);
        if (!update->Execute()) {
          throw std::runtime_error("[ACTIVE_TIME] Heartbeat not written: " + manager->GetLastError());
        }
      },
      "Unknown");
}

// Clearing the cell pointer marks the session as closed at once, before the queued task has
// written anything, so a second call or a further heartbeat does nothing.
void ActiveTimeEventManager::EndCurrentSession() {
  if (!SessionOpen()) return;
  QueueEnd(id_cell_, Now());
  id_cell_.reset();
  session_start_ = 0;
}

}  // namespace Vantorix::Database
