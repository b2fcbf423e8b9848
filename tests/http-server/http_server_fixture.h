#pragma once
// A server on a free loopback port under the database fixture's temporary
// platform root, with a private copy of the fixture web root and a fresh
// database whose identity row holds the unset names.

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "Bridge/browser/http-server/http_server.h"
#include "Core/database/db_schema.h"
#include "Core/database/machine_identity_manager.h"
#include "Core/shared-utils/logger.h"
#include "Platform/registry.h"
#include "http-server/http_test_client.h"
#include "support/build_paths.h"
#include "support/facade_test.h"
#include "support/temp_folder.h"

namespace vantorix::testing {

class HttpServerTest : public Vantorix::Database::testing::FacadeTest {
 protected:
  static void SetUpTestSuite() {
    Vantorix::SetConsoleEnabled(false);
    Vantorix::SetFileLoggingEnabled(false);
  }

  void SetUp() override {
    FacadeTest::SetUp();
    ui_ = dir_.path() / "ui";
    std::filesystem::copy(std::filesystem::path(VANTORIX_FIXTURES_DIR) / "http-server" / "ui", ui_,
                          std::filesystem::copy_options::recursive);
    ASSERT_TRUE(db()->Initialize(DbFile()).success);
    ASSERT_TRUE(Vantorix::Database::DatabaseSchema::CreateAllTables());
    Vantorix::Database::MachineIdentityManager::InitializeMachineIdentity();
    ASSERT_TRUE(Vantorix::Database::DbWriteQueue::GetInstance()->WaitForDrain(10000));
  }

  void TearDown() override {
    server_.reset();
    FacadeTest::TearDown();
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

  // A file of the web root's copy.
  std::string Fixture(const std::string& relative) const { return ReadFile(ui_ / relative); }

  std::filesystem::path ui_;
  std::unique_ptr<service::HttpServer> server_;
  int port_ = 0;
};

}  // namespace vantorix::testing
