// A child process for the crash tests; it runs until it is killed.
// Usage: db_write_child <database file> [session]
// Default mode: streams queued single-row writes; after each task has
// written its row it prints the row's number on standard output, so the
// parent knows which writes completed.
// session mode: creates the schema, starts a session at a fixed clock,
// writes two heartbeats (+60 s, +120 s), prints "heartbeats written" once
// they are stored, and waits.
// early mode: keeps a long writer start delay, starts a session, queues ten
// rows, prints "queued" without waiting for them, and waits.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>

#include "Core/database/active_time_event_manager.h"
#include "Core/database/db_operations_handler.h"
#include "Core/database/db_schema.h"
#include "Core/database/db_write_queue.h"
#include "Core/database/sqlite_manager.h"

namespace {

void Say(const std::string& text) {
  const std::string line = text + "\n";
  (void)!::write(1, line.data(), line.size());
}

int SessionMode() {
  using namespace Vantorix::Database;
  if (!DatabaseSchema::CreateAllTables()) return 5;
  Vantorix::ManualClock clock(Vantorix::Clock::WallTime(std::chrono::seconds(1700000000)));
  auto& sessions = ActiveTimeEventManager::GetInstance();
  sessions.SetClock(&clock);
  sessions.StartNewSession();
  clock.Advance(std::chrono::seconds(60));
  sessions.UpdateSessionHeartbeat();
  clock.Advance(std::chrono::seconds(60));
  sessions.UpdateSessionHeartbeat();
  if (!DbWriteQueue::GetInstance()->WaitForDrain(10000)) return 6;
  Say("heartbeats written");
  for (;;) std::this_thread::sleep_for(std::chrono::seconds(1));
}

int EarlyMode() {
  using namespace Vantorix::Database;
  if (!DatabaseSchema::CreateAllTables()) return 5;
  auto* db = DbOperationsHandler::GetInstance();
  if (!db->ExecuteSQL("CREATE TABLE IF NOT EXISTS early (n INTEGER PRIMARY KEY)").success) return 4;
  ActiveTimeEventManager::GetInstance().StartNewSession();
  for (int n = 1; n <= 10; ++n) db->ExecuteQueuedBound("INSERT INTO early VALUES (?)", {std::int64_t{n}});
  Say("queued");
  for (;;) std::this_thread::sleep_for(std::chrono::seconds(1));
}

}  // namespace

int main(int argc, char** argv) {
  using namespace Vantorix::Database;
  if (argc < 2) return 2;
  const bool early = argc > 2 && std::strcmp(argv[2], "early") == 0;
  // Early mode: the start-up pause lasts far longer than the test.
  DbWriteQueue::GetInstance()->SetStartDelay(std::chrono::milliseconds(early ? 600000 : 0));
  auto* db = DbOperationsHandler::GetInstance();
  if (!db->Initialize(argv[1]).success) return 3;
  if (early) return EarlyMode();
  if (argc > 2 && std::strcmp(argv[2], "session") == 0) return SessionMode();
  if (!db->ExecuteSQL("CREATE TABLE IF NOT EXISTS stream (n INTEGER PRIMARY KEY, payload TEXT)").success) return 4;
  for (long long n = 1;; ++n) {
    db->QueueWriteOperation(
        [n] {
          auto st = SQLiteManager::GetInstance()->CreateStatement("INSERT INTO stream VALUES (?, ?)");
          if (st && st->BindInt64(1, n) && st->BindText(2, std::string(200, 'x')) && st->Execute())
            Say(std::to_string(n));
        },
        "child");
    if (n % 20 == 0) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}
