/*
 * Lets a test drive the replay tool on a throwaway root and inspect what the engine left there. A
 * run writes or takes a script, waits for the child and reads the log; the query helpers then open
 * the database file directly through SQLite. All state between calls lies in the root folder, so
 * two runs on one root share database and log. The SQL helpers do not create a database, so a run
 * has to come first.
 */
#pragma once
// Runs the che-replay tool as a child process below a test's own platform
// root and reads back its log and database.

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <sqlite3.h>

#include "Platform/process_runner.h"
#include "support/build_paths.h"
#include "support/temp_folder.h"

namespace vantorix::testing::replay {

namespace fs = std::filesystem;

struct ReplayRun {
  vantorix::platform::ProcessRunResult result;
  // The whole log file as it stands after the run. A second run on the same root finds the first
  // run's lines in it too, so counts have to allow for them.
  std::string log;
};

inline ReplayRun RunReplay(const vantorix::testing::TempFolder& root, const std::string& script) {
  const fs::path file = root.path() / "replay.jsonl";
  // Each call overwrites the same script file; the temporary stream closes it before the child
  // starts.
  std::ofstream(file) << script;
  vantorix::platform::ProcessRunOptions options;
  options.time_limit = std::chrono::minutes(5);
  // The tool's complaints about a script line are looked up in result.output, whichever stream
  // they went to.
  options.merge_stderr = true;
  ReplayRun run;
  run.result = vantorix::platform::RunProcess(
      {std::string(VANTORIX_TEST_BIN_DIR) + "/che-replay", root.path().string(), file.string()}, options);
  run.log = vantorix::testing::ReadFile(root.path() / "ProgramData" / "Vantorix" / "log" / "che_engine.log");
  return run;
}

// Replays a file as it lies (plain or gzip-compressed), writing the
// timeline beside the root's data folder; the timeline's text in *timeline.
inline ReplayRun RunReplayFile(const vantorix::testing::TempFolder& root, const fs::path& file, std::string* timeline) {
  const fs::path out = root.path() / "timeline.jsonl";
  vantorix::platform::ProcessRunOptions options;
  options.time_limit = std::chrono::minutes(5);
  options.merge_stderr = true;
  ReplayRun run;
  run.result = vantorix::platform::RunProcess(
      {std::string(VANTORIX_TEST_BIN_DIR) + "/che-replay", root.path().string(), file.string(), out.string()}, options);
  run.log = vantorix::testing::ReadFile(root.path() / "ProgramData" / "Vantorix" / "log" / "che_engine.log");
  *timeline = vantorix::testing::ReadFile(out);
  return run;
}

inline fs::path ReplayDatabase(const vantorix::testing::TempFolder& root) {
  return root.path() / "ProgramData" / "Vantorix" / "database" / "vantorix.db";
}

// Counts matches that do not overlap: "aa" in "aaaa" is found at 0 and 2, giving 2. The needle
// must not be empty, because the search would then not move forward.
inline std::size_t Occurrences(const std::string& text, const std::string& needle) {
  std::size_t count = 0;
  for (std::size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + needle.size())) {
    ++count;
  }
  return count;
}

// The first row of a query on the replay's database, as text.
inline std::vector<std::string> FirstRow(const vantorix::testing::TempFolder& root, const char* sql) {
  const fs::path file = root.path() / "ProgramData" / "Vantorix" / "database" / "vantorix.db";
  sqlite3* db = nullptr;
  std::vector<std::string> row;
  // Read-only mode does not create a missing file. A failed open, a bad statement and a query
  // without rows all give an empty vector, so callers check the size before indexing.
  if (sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    sqlite3_stmt* statement = nullptr;
    if (sqlite3_prepare_v2(db, sql, -1, &statement, nullptr) == SQLITE_OK && sqlite3_step(statement) == SQLITE_ROW) {
      for (int i = 0; i < sqlite3_column_count(statement); ++i) {
        const unsigned char* text = sqlite3_column_text(statement, i);
        // The text belongs to the statement and is copied before the finalize below. A NULL column
        // becomes "<null>", which keeps it apart from an empty string.
        row.emplace_back(text ? reinterpret_cast<const char*>(text) : "<null>");
      }
    }
    // Finalizing a null statement does nothing, so this also holds after a failed prepare.
    sqlite3_finalize(statement);
  }
  sqlite3_close(db);
  return row;
}

// Runs statements on the replay's database between two runs.
inline bool ExecSql(const vantorix::testing::TempFolder& root, const std::string& sql) {
  const fs::path file = root.path() / "ProgramData" / "Vantorix" / "database" / "vantorix.db";
  sqlite3* db = nullptr;
  // Without the create flag a missing database makes this false instead of leaving a new empty
  // file. sqlite3_exec runs several statements separated by semicolons and stops at the first
  // error.
  bool ok = sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) == SQLITE_OK &&
            sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr) == SQLITE_OK;
  sqlite3_close(db);
  return ok;
}

}  // namespace vantorix::testing::replay
