// Measures the single database writer on a real file in a temporary folder:
//  - rows per second through the writer for tasks of 1 row and of 500 rows
//    (each multi-row task is one transaction);
//  - the depth the queue reaches under a burst of tasks;
//  - the p99 wait of a synchronous read while the writer is busy.
// Each 1-row task pays the writer's 10 ms pause, so that figure is near 100/s
// by design; callers that write many rows group them into one task.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "Core/database/db_operations_handler.h"
#include "Core/database/db_write_queue.h"
#include "Core/database/sqlite_manager.h"
#include "Core/shared-utils/logger.h"

using namespace Vantorix::Database;
using Clock = std::chrono::steady_clock;

namespace {

void InsertRows(int first, int count) {
  SQLiteManager* manager = SQLiteManager::GetInstance();
  manager->ExecuteTransaction([&] {
    for (int i = 0; i < count; ++i) {
      auto st = manager->CreateStatement("INSERT INTO bench (n, payload) VALUES (?, ?)");
      if (!st || !st->BindInt(1, first + i) ||
          !st->BindText(2, "payload-of-sixty-four-bytes-------------------------------------") || !st->Execute()) {
        return false;
      }
    }
    return true;
  });
}

double RowsPerSecond(int tasks, int rows_per_task) {
  auto* db = DbOperationsHandler::GetInstance();
  auto* queue = DbWriteQueue::GetInstance();
  const auto start = Clock::now();
  for (int t = 0; t < tasks; ++t) {
    db->QueueWriteOperation([t, rows_per_task] { InsertRows(t * rows_per_task, rows_per_task); }, "bench");
  }
  queue->WaitForDrain(600000);
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  return tasks * rows_per_task / seconds;
}

}  // namespace

int main() {
  Vantorix::Logger::GetInstance().SetGlobalLevel(Vantorix::LogLevel::ERROR);
  char pattern[] = "/tmp/vantorix-bench-XXXXXX";
  const std::filesystem::path dir = ::mkdtemp(pattern);
  DbWriteQueue::GetInstance()->SetStartDelay(std::chrono::milliseconds(0));
  auto* db = DbOperationsHandler::GetInstance();
  if (!db->Initialize((dir / "bench.db").string()).success) return 1;
  db->ExecuteSQL("CREATE TABLE bench (id INTEGER PRIMARY KEY AUTOINCREMENT, n INTEGER, payload TEXT)");

  const double single = RowsPerSecond(200, 1);
  const double batched = RowsPerSecond(100, 500);
  std::printf("\n");
  std::printf("writer, 1-row tasks:   %10.0f rows/s\n", single);
  std::printf("writer, 500-row tasks: %10.0f rows/s (target >= 20000)\n", batched);

  // Burst: 1000 tasks from 4 threads at once.
  {
    std::vector<std::thread> producers;
    for (int p = 0; p < 4; ++p) {
      producers.emplace_back([p] {
        for (int i = 0; i < 250; ++i) {
          DbOperationsHandler::GetInstance()->QueueWriteOperation([p, i] { InsertRows(p * 1000 + i, 1); }, "burst");
        }
      });
    }
    for (auto& t : producers) t.join();
    std::printf("queue depth under a burst of 1000 tasks: peak %zu\n", DbWriteQueue::GetInstance()->PeakQueuedCount());

    // Synchronous reads while the writer works through the burst.
    std::vector<double> waits_ms;
    for (int i = 0; i < 300 && DbWriteQueue::GetInstance()->QueuedCount() > 0; ++i) {
      DbRows rows;
      const auto start = Clock::now();
      db->QueryRows("SELECT COUNT(*) FROM bench", rows);
      waits_ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    std::sort(waits_ms.begin(), waits_ms.end());
    if (!waits_ms.empty()) {
      const std::size_t p99 = std::min(waits_ms.size() - 1, waits_ms.size() * 99 / 100);
      std::printf("synchronous read while the writer is busy: p50 %.3f ms, p99 %.3f ms (%zu reads)\n",
                  waits_ms[waits_ms.size() / 2], waits_ms[p99], waits_ms.size());
    }
    DbWriteQueue::GetInstance()->WaitForDrain(600000);
  }
  db->Shutdown();
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  return 0;
}
