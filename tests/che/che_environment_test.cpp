// Every test of the suite runs under a temporary platform root, so nothing the
// models log reaches the real data folder.
#include <gtest/gtest.h>

#include "Core/shared-utils/logger.h"
#include "Platform/paths.h"
#include "support/fixture_tree.h"

namespace {

class TemporaryPlatformRoot : public ::testing::Environment {
 public:
  void SetUp() override {
    vantorix::platform::SetPlatformRoot(folder_.path());
    Vantorix::Logger::GetInstance().SetLogDirectory(folder_.path() / "ProgramData" / "Vantorix");
  }
  void TearDown() override { vantorix::platform::SetPlatformRoot(""); }

 private:
  vantorix::testing::TempFolder folder_;
};

const ::testing::Environment* const kRoot = ::testing::AddGlobalTestEnvironment(new TemporaryPlatformRoot);

}  // namespace
