/*
 * Prepares a database with schema and identity row before each test and offers short queries on it
 * and on the engine's log. SetUp redirects the process-wide logger and system root, and TearDown
 * puts them back, so later tests in the process are not affected. A failed ASSERT in SetUp skips
 * the test body, but TearDown still runs.
 */
#pragma once
// A real database for the engine's suites: the schema, the machine identity
// row, and the engine's log file below the test's own folder.

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "Core/database/db_schema.h"
#include "Core/database/machine_identity_manager.h"
#include "Core/shared-utils/logger.h"
#include "Platform/paths.h"
#include "support/build_paths.h"
#include "support/facade_test.h"
#include "support/temp_folder.h"

namespace Vantorix::CHE::testing {

class CheDbTest : public Database::testing::FacadeTest {
 protected:
  void SetUp() override {
    FacadeTest::SetUp();
    // Saved before the change to DEBUG so that TearDown can restore it.
    old_level_ = Logger::GetInstance().GetGlobalLevel();
    Logger::GetInstance().SetLogDirectory(dir_.path());
    Logger::GetInstance().SetGlobalLevel(LogLevel::DEBUG);
    vantorix::platform::SetSystemRoot(std::string(VANTORIX_FIXTURES_DIR) + "/database/sysroot");
    ASSERT_TRUE(db()->Initialize(DbFile()).success);
    ASSERT_TRUE(Database::DatabaseSchema::CreateAllTables());
    Database::MachineIdentityManager::InitializeMachineIdentity();
    // The queue must be empty before the count, or the identity row might not be written yet.
    ASSERT_TRUE(queue()->WaitForDrain(10000));
    ASSERT_EQ(Count("machine_identity"), 1);
  }
  void TearDown() override {
    // The base is taken down while the log still points to the test's folder.
    FacadeTest::TearDown();
    vantorix::platform::SetSystemRoot("/");
    Logger::GetInstance().SetGlobalLevel(old_level_);
    Logger::GetInstance().SetLogDirectory({});
  }

  Database::DbRows Rows(const std::string& sql) {
    Database::DbRows rows;
    EXPECT_TRUE(db()->QueryRows(sql, rows).success) << sql;
    return rows;
  }
  std::string Scalar(const std::string& sql) {
    auto rows = Rows(sql);
    // The marker tells a missing row from an empty value.
    return rows.empty() || rows[0].empty() ? "<none>" : rows[0][0];
  }
  long long Count(const std::string& table_and_condition) {
    return std::stoll(Scalar("SELECT COUNT(*) FROM " + table_and_condition));
  }

  // The lines of the engine's log file so far.
  std::vector<std::string> CheLog() const {
    std::vector<std::string> lines;
    const std::string text = vantorix::testing::ReadFile(dir_.path() / "log" / "che_engine.log");
    std::size_t start = 0;
    while (start < text.size()) {
      std::size_t end = text.find('\n', start);
      // A last line without a newline still counts.
      if (end == std::string::npos) end = text.size();
      lines.push_back(text.substr(start, end - start));
      start = end + 1;
    }
    return lines;
  }
  long long LogLinesWith(const std::string& fragment) const {
    const auto lines = CheLog();
    return std::count_if(lines.begin(), lines.end(),
                         [&](const std::string& line) { return line.find(fragment) != std::string::npos; });
  }

 private:
  int old_level_ = LogLevel::INFO;
};

}  // namespace Vantorix::CHE::testing
