#pragma once
// Platform and system roots for one test, each restored to what it was
// before (the test program's own temporary platform root, see test_main.cpp).

#include <stdlib.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "Platform/paths.h"
#include "support/build_paths.h"
#include "support/temp_folder.h"

namespace vantorix::testing {

// Sets the platform root while it lives, in the environment as well (so the
// programs a test starts inherit it).
class ScopedPlatformRoot {
 public:
  explicit ScopedPlatformRoot(const std::filesystem::path& root) : old_(platform::PlatformRoot()) {
    if (const char* env = std::getenv("VANTORIX_PLATFORM_ROOT")) old_env_ = env;
    Set(root, root.string());
  }
  ~ScopedPlatformRoot() { Set(old_, old_env_); }
  ScopedPlatformRoot(const ScopedPlatformRoot&) = delete;
  ScopedPlatformRoot& operator=(const ScopedPlatformRoot&) = delete;

 private:
  static void Set(const std::filesystem::path& root, const std::string& env) {
    platform::SetPlatformRoot(root);
    if (env.empty()) {
      ::unsetenv("VANTORIX_PLATFORM_ROOT");
    } else {
      ::setenv("VANTORIX_PLATFORM_ROOT", env.c_str(), 1);
    }
  }

  std::filesystem::path old_;
  std::string old_env_;
};

// Sets the system root while it lives.
class ScopedSystemRoot {
 public:
  explicit ScopedSystemRoot(const std::filesystem::path& root) : old_(platform::SystemRoot()) {
    platform::SetSystemRoot(root);
  }
  ~ScopedSystemRoot() { platform::SetSystemRoot(old_); }
  ScopedSystemRoot(const ScopedSystemRoot&) = delete;
  ScopedSystemRoot& operator=(const ScopedSystemRoot&) = delete;

 private:
  std::filesystem::path old_;
};

// A fresh, empty platform root (pipes, ProgramData) and optionally a fixture
// system root (a folder of tests/fixtures/sysroots) for one test.
class TestRoots {
 public:
  explicit TestRoots(const std::string& sysroot_fixture = "")
      : platform_(folder_.path()),
        system_(sysroot_fixture.empty() ? platform::SystemRoot()
                                        : std::filesystem::path(VANTORIX_FIXTURES_DIR) / "sysroots" / sysroot_fixture) {
  }
  const std::filesystem::path& Root() const { return folder_.path(); }

 private:
  TempFolder folder_;
  ScopedPlatformRoot platform_;
  ScopedSystemRoot system_;
};

// The sensor program of this build.
inline std::filesystem::path SensorProgram() {
  return std::filesystem::path(VANTORIX_BIN_DIR) / "LHM" / "VantorixLHMService";
}

}  // namespace vantorix::testing
