#pragma once
// A private copy of a fixture tree in a temporary folder, set as the system
// root while it lives (so a test may add or change files), and removed after.

#include <unistd.h>

#include <filesystem>
#include <string>

#include "Platform/paths.h"

namespace vantorix::testing {

class TempFolder {
 public:
  TempFolder() {
    std::string pattern = (std::filesystem::temp_directory_path() / "vantorix-test-XXXXXX").string();
    if (::mkdtemp(pattern.data()) != nullptr) path_ = pattern;
  }
  ~TempFolder() {
    std::error_code error;
    std::filesystem::remove_all(path_, error);
  }
  TempFolder(const TempFolder&) = delete;
  TempFolder& operator=(const TempFolder&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

class ScopedFixtureRoot {
 public:
  // name: a folder of tests/fixtures/sysroots.
  explicit ScopedFixtureRoot(const std::string& name) {
    root_ = folder_.path() / "root";
    std::filesystem::copy(std::filesystem::path(VANTORIX_FIXTURES_DIR) / "sysroots" / name, root_,
                          std::filesystem::copy_options::recursive | std::filesystem::copy_options::copy_symlinks);
    platform::SetSystemRoot(root_);
  }
  ~ScopedFixtureRoot() { platform::SetSystemRoot("/"); }
  ScopedFixtureRoot(const ScopedFixtureRoot&) = delete;
  ScopedFixtureRoot& operator=(const ScopedFixtureRoot&) = delete;
  const std::filesystem::path& root() const { return root_; }

 private:
  TempFolder folder_;
  std::filesystem::path root_;
};

}  // namespace vantorix::testing
