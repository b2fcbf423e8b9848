// Streams queued single-row writes into a database until it is killed.
// Usage: db_write_child <database file>
// After each task has written its row, the task prints the row's number on
// standard output, so the parent knows which writes completed.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

#include "Core/database/db_operations_handler.h"
#include "Core/database/db_write_queue.h"
#include "Core/database/sqlite_manager.h"

int main(int argc, char** argv) {
  using namespace Vantorix::Database;
  if (argc < 2) return 2;
  DbWriteQueue::GetInstance()->SetStartDelay(std::chrono::milliseconds(0));
  auto* db = DbOperationsHandler::GetInstance();
  if (!db->Initialize(argv[1]).success) return 3;
  if (!db->ExecuteSQL("CREATE TABLE IF NOT EXISTS stream (n INTEGER PRIMARY KEY, payload TEXT)").success) return 4;
  for (long long n = 1;; ++n) {
    db->QueueWriteOperation(
        [n] {
          auto st = SQLiteManager::GetInstance()->CreateStatement("INSERT INTO stream VALUES (?, ?)");
          if (st && st->BindInt64(1, n) && st->BindText(2, std::string(200, 'x')) && st->Execute()) {
            const std::string line = std::to_string(n) + "\n";
            (void)!::write(1, line.data(), line.size());
          }
        },
        "child");
    if (n % 20 == 0) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}
