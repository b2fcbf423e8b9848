// The main of every test program. Each test runs under a temporary platform
// root of its own (ProgramData, registry, services and pipes below it), set
// in the environment too so the programs a test starts inherit it, and set
// before any test code runs, so the first log line already lands below it:
// no test reaches the machine's data folder. A test that leaves the platform
// root changed fails the run.

#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "Platform/paths.h"
#include "support/temp_folder.h"

namespace {

class PlatformRootPerTest : public ::testing::EmptyTestEventListener {
 public:
  explicit PlatformRootPerTest(std::filesystem::path base) : base_(std::move(base)) {}

  bool LeftChanged() const { return left_changed_; }

  void OnTestStart(const ::testing::TestInfo&) override {
    root_ = base_ / ("t" + std::to_string(++count_));
    std::error_code error;
    std::filesystem::create_directories(root_, error);
    Use(root_);
  }

  void OnTestEnd(const ::testing::TestInfo& info) override {
    if (vantorix::platform::PlatformRoot() != root_) {
      std::fprintf(stderr, "%s.%s left the platform root at '%s'\n", info.test_suite_name(), info.name(),
                   vantorix::platform::PlatformRoot().c_str());
      left_changed_ = true;
    }
    Use(base_);
  }

  static void Use(const std::filesystem::path& root) {
    ::setenv("VANTORIX_PLATFORM_ROOT", root.c_str(), 1);
    vantorix::platform::SetPlatformRoot(root);
  }

 private:
  std::filesystem::path base_;
  std::filesystem::path root_;
  int count_ = 0;
  bool left_changed_ = false;
};

}  // namespace

int main(int argc, char** argv) {
  vantorix::testing::TempFolder base;
  if (base.path().empty()) {
    std::perror("temporary platform root");
    return 2;
  }
  PlatformRootPerTest::Use(base.path());
  ::testing::InitGoogleMock(&argc, argv);
  auto* roots = new PlatformRootPerTest(base.path());
  ::testing::UnitTest::GetInstance()->listeners().Append(roots);  // owned by the listener list
  const int result = RUN_ALL_TESTS();
  return result != 0 ? result : roots->LeftChanged() ? 1 : 0;
}
