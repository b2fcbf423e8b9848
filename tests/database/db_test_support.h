#pragma once
// Helpers of the database suites: a raw second connection and a sqlite3
// command-line process that holds locks, beside the shared test support.

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <sqlite3.h>

#include "support/facade_test.h"
#include "support/temp_folder.h"
#include "support/write_child.h"

extern char** environ;

namespace Vantorix::Database::testing {

using vantorix::testing::TempFolder;
using vantorix::testing::WriteChild;
using vantorix::testing::WriteFile;

// A second, independent connection (as another program would have).
class RawDb {
 public:
  explicit RawDb(const std::string& path) {
    sqlite3_open_v2(path.c_str(), &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
  }
  ~RawDb() { sqlite3_close_v2(db_); }
  // First column of the first row as text; "<none>" without a row.
  std::string Scalar(const std::string& sql) {
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(db_, sql.c_str(), -1, &st, nullptr) != SQLITE_OK) return "<error>";
    std::string out = "<none>";
    if (sqlite3_step(st) == SQLITE_ROW) {
      const unsigned char* t = sqlite3_column_text(st, 0);
      out = t ? reinterpret_cast<const char*>(t) : "";
    }
    sqlite3_finalize(st);
    return out;
  }
  long long Count(const std::string& table) { return std::atoll(Scalar("SELECT COUNT(*) FROM " + table).c_str()); }
  bool Exec(const std::string& sql) { return sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, nullptr) == SQLITE_OK; }

 private:
  sqlite3* db_ = nullptr;
};

// The sqlite3 command-line tool on a file, fed through a pipe. Lock() sends
// statements and returns once the tool has printed a marker after them.
class SqliteCli {
 public:
  explicit SqliteCli(const std::string& path) {
    int in[2], out[2];
    if (::pipe(in) != 0 || ::pipe(out) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_addclose(&actions, in[1]);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    std::vector<std::string> args = {"sqlite3", "-batch", path};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    if (posix_spawnp(&pid_, "sqlite3", &actions, nullptr, argv.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    ::close(out[1]);
    to_child_ = in[1];
    from_child_ = out[0];
  }
  ~SqliteCli() {
    if (to_child_ >= 0) ::close(to_child_);
    if (from_child_ >= 0) ::close(from_child_);
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  bool Started() const { return pid_ > 0; }
  // Sends the statements, then waits for the marker line.
  bool Run(const std::string& statements) {
    const std::string text = statements + "\nSELECT 'vantorix-marker';\n";
    if (::write(to_child_, text.data(), text.size()) != static_cast<ssize_t>(text.size())) return false;
    std::string seen;
    char buffer[256];
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (seen.find("vantorix-marker") == std::string::npos && std::chrono::steady_clock::now() < deadline) {
      const ssize_t n = ::read(from_child_, buffer, sizeof(buffer));
      if (n <= 0) return false;
      seen.append(buffer, static_cast<std::size_t>(n));
    }
    return seen.find("vantorix-marker") != std::string::npos;
  }

 private:
  pid_t pid_ = -1;
  int to_child_ = -1;
  int from_child_ = -1;
};

}  // namespace Vantorix::Database::testing
