/*
 * Draws 1000 ids and checks the length and alphabet of each; a set smaller than 1000 at the end
 * would reveal a repeat.
 */
#include "Platform/random_id.h"

#include <set>

#include <gtest/gtest.h>

namespace vantorix::platform {
namespace {

TEST(RandomHexId, ThirtyTwoLowerCaseHexDigitsThatDoNotRepeat) {
  std::set<std::string> seen;
  for (int i = 0; i < 1000; ++i) {
    const std::string id = RandomHexId();
    ASSERT_EQ(id.size(), 32u);
    EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos) << id;
    seen.insert(id);
  }
  EXPECT_EQ(seen.size(), 1000u);
}

}  // namespace
}  // namespace vantorix::platform
