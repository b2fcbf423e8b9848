#pragma once
// A private copy of a fixture tree in a temporary folder, set as the system
// root while it lives (so a test may add or change files), and removed after.

#include <filesystem>
#include <string>

#include "support/build_paths.h"
#include "support/temp_folder.h"
#include "support/test_roots.h"

namespace vantorix::testing {

class ScopedFixtureRoot {
 public:
  // name: a folder of tests/fixtures/sysroots.
  explicit ScopedFixtureRoot(const std::string& name) : root_(Copy(folder_.path() / "root", name)), system_(root_) {}
  const std::filesystem::path& root() const { return root_; }

 private:
  static std::filesystem::path Copy(const std::filesystem::path& to, const std::string& name) {
    std::filesystem::copy(std::filesystem::path(VANTORIX_FIXTURES_DIR) / "sysroots" / name, to,
                          std::filesystem::copy_options::recursive | std::filesystem::copy_options::copy_symlinks);
    return to;
  }

  TempFolder folder_;
  std::filesystem::path root_;
  ScopedSystemRoot system_;
};

}  // namespace vantorix::testing
