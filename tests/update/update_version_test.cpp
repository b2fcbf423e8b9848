// The version rule of update plans, as one table.

#include "Core/service-engine/update/update_version.h"

#include <gtest/gtest.h>

namespace Vantorix {
namespace {

TEST(UpdateVersionRule, ManifestAgainstInstalled) {
  struct Case {
    const char* manifest;
    const char* installed;
    bool planned;
  };
  const Case cases[] = {
      {"1.2.10", "1.2.9", true},        // numbers, not text
      {"2.0", "1.9.9", true},           //
      {"1.2.3", "1.2.3", false},        //
      {"1.2.3+5", "1.2.3+4", true},     //
      {"1.2.3+5", "1.2.3", true},       //
      {"1.2.3", "1.2.3+5", false},      //
      {"1.2.3+x", "1.2.3", false},      // no build number read
      {"1.2.3-beta", "1.2.3", true},    // longer core
      {"1.2.3", "1.2.3-beta", false},   //
      {"1.2.3.10", "1.2.3.9", false},   // the fourth segment compares as text
      {"01.2.3", "1.2.3", false},       // the character 0 sorts below the character 1
      {"V2.0.0", "1.0.0", false},       // no leading digit: 0
      {"0.0.1", "", true},              // nothing recorded
      {"", "", false},                  //
      {"1.0.\xC3\xA9", "1.0.a", true},  // bytes compare unsigned
      {"99999999999.0", "1.0", false},  // a major beyond 32 bits reads as 0
  };
  for (const Case& c : cases) {
    EXPECT_EQ(IsNewerVersion(c.manifest, c.installed), c.planned) << c.manifest << " vs " << c.installed;
  }
}

TEST(UpdateVersionRule, Parsing) {
  const ParsedVersion v = ParseVersion("-3.4x.5.6+12rc");
  EXPECT_EQ(v.major, -3);
  EXPECT_EQ(v.minor, 4);
  EXPECT_EQ(v.patch, 5);
  EXPECT_EQ(v.build, 12);
  EXPECT_EQ(v.core, "-3.4x.5.6");
  EXPECT_EQ(v.text, "-3.4x.5.6+12rc");
  const ParsedVersion empty = ParseVersion("..+");
  EXPECT_EQ(empty.major + empty.minor + empty.patch + empty.build, 0);
  EXPECT_EQ(empty.core, "..");
}

}  // namespace
}  // namespace Vantorix
