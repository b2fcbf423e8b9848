/*
 * Points the platform at a fresh temporary folder for the object's lifetime, and at a named
 * fixture system root when one is given. The constructor saves the current system root before
 * replacing it; the destructor puts it back and clears the platform root before it deletes the
 * folder.
 */
#pragma once
// Temporary platform root (pipes, ProgramData) and an optional fixture system
// root for one test; both are restored afterwards.

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "Platform/paths.h"

namespace vantorix::testing {

class TestRoots {
 public:
  explicit TestRoots(const std::string& sysroot_fixture = "") {
    char pattern[] = "/tmp/vantorix-hw-XXXXXX";
    root_ = ::mkdtemp(pattern);
    platform::SetPlatformRoot(root_);
    old_system_ = platform::SystemRoot();
    if (!sysroot_fixture.empty()) {
      platform::SetSystemRoot(std::filesystem::path(VANTORIX_FIXTURES_DIR) / "sysroots" / sysroot_fixture);
    }
  }
  ~TestRoots() {
    platform::SetSystemRoot(old_system_);
    platform::SetPlatformRoot("");
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
  }
  const std::filesystem::path& Root() const { return root_; }

 private:
  std::filesystem::path root_;
  std::filesystem::path old_system_;
};

inline std::filesystem::path SensorProgram() {
  return std::filesystem::path(VANTORIX_BIN_DIR) / "LHM" / "VantorixLHMService";
}

}  // namespace vantorix::testing
