#pragma once
// A fresh database facade on a file of its own, under the test's own platform
// root; shut down at the end of each test.

#include <chrono>
#include <string>

#include <gtest/gtest.h>

#include "Core/database/db_operations_handler.h"
#include "Core/database/db_write_queue.h"
#include "Core/database/sqlite_manager.h"
#include "support/temp_folder.h"
#include "support/test_roots.h"

namespace Vantorix::Database::testing {

class FacadeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    DbWriteQueue::GetInstance()->SetStartDelay(std::chrono::milliseconds(0));
    SQLiteManager::GetInstance()->SetBusyTimeoutMs(10000);
  }
  void TearDown() override {
    DbOperationsHandler::GetInstance()->Shutdown();
    SQLiteManager::GetInstance()->Shutdown();
    DbWriteQueue::GetInstance()->Stop();
    DbWriteQueue::GetInstance()->SetStartDelay(std::chrono::milliseconds(3000));
  }
  DbOperationsHandler* db() { return DbOperationsHandler::GetInstance(); }
  SQLiteManager* manager() { return SQLiteManager::GetInstance(); }
  DbWriteQueue* queue() { return DbWriteQueue::GetInstance(); }
  std::string DbFile() const { return dir_.File("test.db"); }

  vantorix::testing::TempFolder dir_;

 private:
  vantorix::testing::ScopedPlatformRoot root_{dir_.path()};
};

}  // namespace Vantorix::Database::testing
