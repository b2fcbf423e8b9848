// A process killed in the middle of a stream of queued writes leaves a sound
// database that holds every write whose task had completed.
#include <set>
#include <sstream>

#include <gtest/gtest.h>

#include "db_test_support.h"

namespace Vantorix::Database::testing {
namespace {

TEST(CrashTest, SigkillDuringQueuedWritesKeepsEveryCompletedWrite) {
  TempFolder dir;
  const std::string path = dir.File("crash.db");
  WriteChild child({path});
  ASSERT_TRUE(child.Started());
  // Read completed row numbers until enough have been written, then kill.
  // Lines printed after that but before the kill count too.
  auto line_count = [](const std::string& text) {
    return static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
  };
  child.ReadUntil([&](const std::string& text) { return line_count(text) >= 60; }, std::chrono::seconds(30));
  const std::size_t lines = line_count(child.Output());
  const int status = child.Kill();
  const std::string seen = child.Output();
  ASSERT_TRUE(WIFSIGNALED(status));
  ASSERT_GE(lines, 60u);

  std::set<long long> completed;
  std::istringstream in(seen);
  for (std::string line; std::getline(in, line);) {
    if (!line.empty()) completed.insert(std::stoll(line));
  }
  RawDb after(path);
  EXPECT_EQ(after.Scalar("PRAGMA integrity_check"), "ok");
  for (long long n : completed) {
    EXPECT_EQ(after.Scalar("SELECT COUNT(*) FROM stream WHERE n = " + std::to_string(n)), "1") << n;
  }
}

}  // namespace
}  // namespace Vantorix::Database::testing
