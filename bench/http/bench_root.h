#pragma once
// The temporary platform root every HTTP benchmark runs under: a database
// with its tables and a machine identity whose first-run details are filled
// in, so the first-run gate lets the benchmark's requests through.

#include <stdlib.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>

#include "Core/database/db_operations_handler.h"
#include "Core/database/db_schema.h"
#include "Core/database/db_write_queue.h"
#include "Core/database/machine_identity_manager.h"
#include "Core/shared-utils/logger.h"
#include "Platform/paths.h"

namespace Vantorix::bench {

// The new root, or nothing (with the reason on stderr) when the database did not start.
inline std::optional<std::filesystem::path> StartHttpBenchRoot(const std::string& name) {
  std::string pattern = "/tmp/vantorix-" + name + "-XXXXXX";
  if (::mkdtemp(pattern.data()) == nullptr) {
    std::fprintf(stderr, "no temporary folder\n");
    return std::nullopt;
  }
  const std::filesystem::path root = pattern;
  vantorix::platform::SetPlatformRoot(root);
  SetConsoleEnabled(false);
  SetFileLoggingEnabled(false);
  auto* db = Database::DbOperationsHandler::GetInstance();
  Database::DbWriteQueue::GetInstance()->SetStartDelay(std::chrono::milliseconds(0));
  if (!db->Initialize((root / "vantorix.db").string()).success || !Database::DatabaseSchema::CreateAllTables()) {
    std::fprintf(stderr, "database did not start\n");
    return std::nullopt;
  }
  Database::MachineIdentityManager::InitializeMachineIdentity();
  Database::DbWriteQueue::GetInstance()->WaitForDrain(10000);
  db->ExecuteBound("UPDATE machine_identity SET company_name = ?, user_full_name = ?",
                   {std::string("Bench Ltd"), std::string("Bench User")});
  return root;
}

}  // namespace Vantorix::bench
