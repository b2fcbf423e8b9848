#pragma once
// A server on a free loopback port under a temporary platform root, with a
// private copy of the fixture web root and a fresh database whose identity
// row holds the unset names.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "Bridge/browser/http-server/http_server.h"
#include "Core/database/db_operations_handler.h"
#include "Core/database/db_schema.h"
#include "Core/database/db_write_queue.h"
#include "Core/database/machine_identity_manager.h"
#include "Core/database/sqlite_manager.h"
#include "Core/shared-utils/logger.h"
#include "Platform/registry.h"
#include "hardware-monitoring/test_roots.h"
#include "http-server/http_test_client.h"

namespace vantorix::testing {

class HttpServerTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    Vantorix::SetConsoleEnabled(false);
    Vantorix::SetFileLoggingEnabled(false);
  }

  void SetUp() override {
    ui_ = roots_.Root() / "ui";
    std::filesystem::copy(std::filesystem::path(VANTORIX_FIXTURES_DIR) / "http-server" / "ui", ui_,
                          std::filesystem::copy_options::recursive);
    Vantorix::Database::DbWriteQueue::GetInstance()->SetStartDelay(std::chrono::milliseconds(0));
    Vantorix::Database::SQLiteManager::GetInstance()->SetBusyTimeoutMs(10000);
    ASSERT_TRUE(db()->Initialize((roots_.Root() / "vantorix.db").string()).success);
    ASSERT_TRUE(Vantorix::Database::DatabaseSchema::CreateAllTables());
    Vantorix::Database::MachineIdentityManager::InitializeMachineIdentity();
    ASSERT_TRUE(Vantorix::Database::DbWriteQueue::GetInstance()->WaitForDrain(10000));
  }

  void TearDown() override {
    server_.reset();
    db()->Shutdown();
    Vantorix::Database::SQLiteManager::GetInstance()->Shutdown();
    Vantorix::Database::DbWriteQueue::GetInstance()->Stop();
    Vantorix::Database::DbWriteQueue::GetInstance()->SetStartDelay(std::chrono::milliseconds(3000));
  }

  void StartServer(service::HttpServerOptions options = {}) {
    server_ = std::make_unique<service::HttpServer>(options);
    ASSERT_TRUE(server_->Start(0, ui_.string()));
    port_ = server_->GetListeningPort();
    ASSERT_GT(port_, 0);
  }

  HttpAnswer Get(const std::string& path, std::vector<std::string> extra = {}) { return Curl(port_, path, extra); }

  HttpAnswer SubmitIdentity(const std::string& body) { return Curl(port_, "/first-run", {"-d", body}); }

  void CompleteFirstRun() {
    const HttpAnswer answer = SubmitIdentity("company_name=Acme%20Ltd&user_full_name=Jo+Doe");
    ASSERT_EQ(answer.status, 200) << answer.head << answer.body;
  }

  // The stored names, as the service's own connection reads them.
  std::vector<std::string> StoredNames() {
    Vantorix::Database::DbRows rows;
    db()->QueryRows("SELECT company_name, user_full_name FROM machine_identity", rows);
    return rows.empty() ? std::vector<std::string>{} : rows.front();
  }

  // IdentityInitialized in the registry store, or -1 when absent.
  static long RegistryFlag() {
    platform::RegistryKey key;
    std::uint32_t value = 0;
    if (platform::RegistryKey::Open("SOFTWARE\\Vantorix", &key) != 0) return -1;
    if (key.GetDword("IdentityInitialized", &value) != 0) return -1;
    return value;
  }

  static Vantorix::Database::DbOperationsHandler* db() { return Vantorix::Database::DbOperationsHandler::GetInstance(); }

  std::string Fixture(const std::string& relative) const {
    std::ifstream in(ui_ / relative, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  TestRoots roots_;
  std::filesystem::path ui_;
  std::unique_ptr<service::HttpServer> server_;
  int port_ = 0;
};

}  // namespace vantorix::testing
