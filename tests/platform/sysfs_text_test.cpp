#include "Platform/linux/sysfs_text.h"

#include <fstream>

#include <gtest/gtest.h>

#include "support/fuzz_regressions.h"
#include "support/temp_folder.h"

namespace vantorix::platform::linux_backend {
namespace {

// The reader goes through a small buffer: a file longer than it comes back
// whole, the cap still cuts, and what cannot be read is nullopt.
TEST(ReadFileText, ReadsPastItsBufferUpToTheCap) {
  vantorix::testing::TempFolder folder;
  std::string big;
  for (int i = 0; big.size() < 100000; ++i) big += std::to_string(i) + '\n';
  std::ofstream(folder.File("big"), std::ios::binary) << big;
  std::ofstream(folder.File("empty"), std::ios::binary);

  EXPECT_EQ(ReadFileText(folder.File("big")), big);
  EXPECT_EQ(ReadFileText(folder.File("big"), 40000), big.substr(0, 40000));
  EXPECT_EQ(ReadFileText(folder.File("big"), 0), std::string());
  EXPECT_EQ(ReadFileText(folder.File("empty")), std::string());
  EXPECT_EQ(ReadFileText(folder.File("missing")), std::nullopt);
  EXPECT_EQ(ReadFileText(folder.path()), std::nullopt);  // a folder
  // procfs reports size 0 for its files: read until the end all the same.
  const auto status = ReadFileText("/proc/self/status");
  ASSERT_TRUE(status.has_value());
  EXPECT_NE(status->find("VmRSS:"), std::string::npos);
}

TEST(ParseCpuList, ReadsRangesAndSkipsWhatIsMalformedOrUnbounded) {
  const std::string many_ranges = [] {
    std::string text;
    for (int i = 0; i < 3; ++i) text += "0-65536,";
    return text + "70000-70001";
  }();
  struct Case {
    std::string text;
    std::vector<int> cpus;
  } cases[] = {
      {"0-3,5,7-8\n", {0, 1, 2, 3, 5, 7, 8}},
      {"3,1,1-2", {1, 2, 3}},
      {"", {}},
      {"x,2,3-,4-1,-5,6", {2, 6}},
      {"0-65537", {}},  // a range of more than 65537 CPUs
      {"2147483646-2147483647", {2147483646, 2147483647}},
  };
  for (const auto& c : cases) EXPECT_EQ(ParseCpuList(c.text), c.cpus) << c.text;
  // Once the list holds kMaxCpuListEntries, the ranges that would pass it are skipped.
  const auto cpus = ParseCpuList(many_ranges);
  ASSERT_EQ(cpus.size(), 65537u + 2);
  EXPECT_EQ(cpus.back(), 70001);
}

TEST(ParseCpuList, KeptFuzzInputsParseWithinBounds) {
  struct Case {
    const char* file;
    std::size_t cpus;
  } cases[] = {
      {"crash-largest-cpu-number", 1},  // counting past the largest int
      {"timeout-many-ranges", 65537},   // 1200 ranges of 65537: unbounded memory
  };
  std::vector<std::string> named;
  for (const auto& c : cases) {
    named.push_back(c.file);
    EXPECT_EQ(ParseCpuList(testing::ReadFuzzRegression("cpu_list", c.file)).size(), c.cpus) << c.file;
  }
  std::sort(named.begin(), named.end());
  EXPECT_EQ(testing::FuzzRegressionNames("cpu_list"), named) << "every kept input has a case";
}

}  // namespace
}  // namespace vantorix::platform::linux_backend
