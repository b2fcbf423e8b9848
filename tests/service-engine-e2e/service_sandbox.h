#pragma once
// A sandbox for the real service: a temporary platform root, a private copy
// of the executable (so what lies beside it, the sensor program and smartctl,
// is the test's choice), and the helpers to start, stop and read it.

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <sqlite3.h>

#include "Platform/paths.h"
#include "Platform/process_runner.h"
#include "Platform/service_control.h"
#include "support/build_paths.h"
#include "support/temp_folder.h"
#include "support/test_roots.h"
#include "support/wait_until.h"

namespace vantorix::testing {

// The HTTP port a sandboxed service listens on first (the first of its range).
inline constexpr int kHttpPort = 8123;

inline constexpr const char* kServiceName = "VantorixService";

// Text positions of the needles, in order; fails when one is missing or out of order.
inline ::testing::AssertionResult InOrder(const std::string& text, const std::vector<std::string>& needles) {
  std::size_t from = 0;
  for (const auto& needle : needles) {
    std::size_t at = text.find(needle, from);
    if (at == std::string::npos) {
      return ::testing::AssertionFailure() << "\"" << needle << "\" missing (or out of order) in:\n" << text;
    }
    from = at + needle.size();
  }
  return ::testing::AssertionSuccess();
}

class ServiceSandbox {
 public:
  struct Layout {
    bool sensor_program = true;  // bin/LHM/VantorixLHMService beside the executable
    bool fake_smartctl = true;   // bin/smartctl answering every disk with an NVMe reading
  };

  explicit ServiceSandbox(Layout layout) {
    namespace fs = std::filesystem;
    data_ = temp_.path() / "ProgramData" / "Vantorix";
    bin_ = temp_.path() / "bin";
    fs::create_directories(bin_);
    fs::copy_file(fs::path(VANTORIX_BIN_DIR) / "vantorix-service", bin_ / "vantorix-service");
    if (layout.sensor_program) {
      fs::create_directories(bin_ / "LHM");
      fs::copy_file(fs::path(VANTORIX_BIN_DIR) / "LHM" / "VantorixLHMService", bin_ / "LHM" / "VantorixLHMService");
    }
    if (layout.fake_smartctl) {
      std::ofstream script(bin_ / "smartctl");
      script << "#!/bin/sh\ncase \"$*\" in\n"
             << "  --scan*) echo '{\"devices\":[]}'; exit 0;;\n"
             << "  *) cat '" << VANTORIX_FIXTURES_DIR << "/smartctl/nvme.json'; exit 0;;\nesac\n";
      script.close();
      ::chmod((bin_ / "smartctl").c_str(), 0755);
    }
    // INFO for the host categories (the template's WARN would drop their records).
    fs::create_directories(data_ / "config");
    std::ofstream(data_ / "config" / "vantorix.conf")
        << "LOG_LEVEL_SERVICE_MAIN=INFO\nLOG_LEVEL_SERVICE_ENGINE=INFO\nLOG_LEVEL_GRPC_SERVER=INFO\n";
  }

  ~ServiceSandbox() {
    platform::ServiceStatusProcess status;
    if (platform::QueryServiceStatus(kServiceName, &status) == platform::kErrorSuccess && status.process_id > 0) {
      ::kill(status.process_id, SIGKILL);
    }
    for (const char* name : seams_) ::unsetenv(name);
  }

  // Appends settings ("KEY=value" lines) to the sandbox's vantorix.conf; before the start.
  void AddConfig(const std::string& lines) {
    std::ofstream(data_ / "config" / "vantorix.conf", std::ios::app) << lines;
  }

  // Places a copy of a fixture interface tree (a folder of tests/fixtures)
  // beside the executable, as bin/ui; before the start.
  void InstallUi(const std::string& fixture) {
    std::filesystem::copy(std::filesystem::path(VANTORIX_FIXTURES_DIR) / fixture, bin_ / "ui",
                          std::filesystem::copy_options::recursive);
  }
  std::string ConfigText() const { return ReadFile(data_ / "config" / "vantorix.conf"); }
  const std::filesystem::path& DataFolder() const { return data_; }

  void SetSeam(const char* name, const std::string& value) {
    ::setenv(name, value.c_str(), 1);
    seams_.push_back(name);
  }

  platform::ProcessRunResult Run(const std::filesystem::path& program, std::vector<std::string> args = {}) {
    std::vector<std::string> argv{program.string()};
    argv.insert(argv.end(), args.begin(), args.end());
    platform::ProcessRunOptions options;
    options.time_limit = std::chrono::seconds(95);
    options.merge_stderr = true;
    return platform::RunProcess(argv, options);
  }

  // Starts the sandbox's executable from a "console"; the service's PID.
  // A launcher (a program and its arguments, such as prlimit) runs the
  // executable in its stead, with the executable's path as its last argument.
  int StartFromConsole(std::vector<std::string> launcher = {}) {
    auto run = launcher.empty() ? Run(bin_ / "vantorix-service") : [&] {
      const std::string program = launcher.front();
      launcher.erase(launcher.begin());
      launcher.push_back((bin_ / "vantorix-service").string());
      return Run(program, launcher);
    }();
    EXPECT_EQ(run.exit_code, 0) << run.output;
    platform::ServiceStatusProcess status;
    EXPECT_EQ(platform::QueryServiceStatus(kServiceName, &status), platform::kErrorSuccess);
    EXPECT_EQ(status.status.current_state, platform::kServiceRunning);
    return status.process_id;
  }

  platform::ProcessRunResult Stop() {
    return Run(std::filesystem::path(VANTORIX_BIN_DIR) / "vantorix-sc", {"stop", kServiceName});
  }

  std::string Log(const std::string& category) const { return ReadFile(data_ / "log" / (category + ".log")); }
  std::filesystem::path Database() const { return data_ / "database" / "vantorix.db"; }

  // One integer from a read-only connection; -1 when the query fails.
  long long QueryInt(const std::string& sql) const {
    sqlite3* db = nullptr;
    long long value = -1;
    if (sqlite3_open_v2(Database().c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
      sqlite3_busy_timeout(db, 2000);
      sqlite3_stmt* stmt = nullptr;
      if (sqlite3_prepare_v2(db, sql.c_str(), -1, &stmt, nullptr) == SQLITE_OK && sqlite3_step(stmt) == SQLITE_ROW) {
        value = sqlite3_column_int64(stmt, 0);
      }
      sqlite3_finalize(stmt);
    }
    sqlite3_close(db);
    return value;
  }

  static bool ProcessGone(int pid, std::chrono::milliseconds within) {
    return WaitUntil(
        [pid] {
          if (::kill(pid, 0) != 0) return true;
          const std::string stat = ReadFile("/proc/" + std::to_string(pid) + "/stat");
          const std::size_t close = stat.rfind(')');
          return close == std::string::npos || stat.compare(close, 3, ") Z") == 0;
        },
        within);
  }

  const std::filesystem::path& Root() const { return temp_.path(); }

 private:
  TempFolder temp_;  // short: the sensor program's socket address lies below it
  ScopedPlatformRoot root_{temp_.path()};
  std::filesystem::path data_;
  std::filesystem::path bin_;
  std::vector<const char*> seams_;
};

}  // namespace vantorix::testing
