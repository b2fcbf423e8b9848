/*
 * Checks how a sub-path is joined below a base folder, and how the platform root and the separate
 * system root move the paths built from them.
 */
#include "Platform/paths.h"

#include <gtest/gtest.h>

#include "support/test_roots.h"

namespace vantorix::platform {
namespace {

// A ".." part is dropped, not resolved, so "..\..\etc" ends at /base/etc; empty and "." parts
// vanish as well.
TEST(JoinSubPath, SplitsBackslashesAndNeverLeavesTheBase) {
  struct Case {
    const char* sub;
    const char* expected;
  } cases[] = {
      {"Vantorix\\database", "/base/Vantorix/database"},
      {"Vantorix/log", "/base/Vantorix/log"},
      {"..\\..\\etc", "/base/etc"},
      {"a\\\\b\\.", "/base/a/b"},
      {"", "/base"},
  };
  for (const auto& c : cases) EXPECT_EQ(JoinSubPath("/base", c.sub), c.expected) << c.sub;
}

TEST(PlatformRoot, SetRootPlacesEveryFolderBelowIt) {
  {
    vantorix::testing::ScopedPlatformRoot root("/tmp/r");
    EXPECT_EQ(ProgramDataFolder(), "/tmp/r/ProgramData");
    EXPECT_EQ(RegistryFolder(), "/tmp/r/registry");
    EXPECT_EQ(ServicesFolder(), "/tmp/r/services");
    EXPECT_EQ(PipeFolder(), "/tmp/r/pipes");
  }
  {
    // An empty root selects the machine's own location instead of a relative path.
    vantorix::testing::ScopedPlatformRoot root("");
    EXPECT_EQ(ProgramDataFolder(), "/var/lib");
  }
  vantorix::testing::ScopedSystemRoot system("/fixture");
  EXPECT_EQ(SysPath("proc/meminfo"), "/fixture/proc/meminfo");
}

}  // namespace
}  // namespace vantorix::platform
