// A process killed in the middle of a stream of queued writes leaves a sound
// database that holds every write whose task had completed.
#include <gtest/gtest.h>

#include <set>
#include <sstream>

#include "db_test_support.h"

namespace Vantorix::Database::testing {
namespace {

TEST(CrashTest, SigkillDuringQueuedWritesKeepsEveryCompletedWrite) {
  TempDir dir;
  const std::string path = dir.File("crash.db");
  int out[2];
  ASSERT_EQ(::pipe(out), 0);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_addclose(&actions, out[0]);
  std::string program = DB_WRITE_CHILD;
  std::vector<char*> argv = {program.data(), const_cast<char*>(path.c_str()), nullptr};
  pid_t pid = -1;
  ASSERT_EQ(posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ), 0);
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);

  // Read completed row numbers until enough have been written, then kill.
  std::string seen;
  char buffer[4096];
  std::size_t lines = 0;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (lines < 60 && std::chrono::steady_clock::now() < deadline) {
    const ssize_t n = ::read(out[0], buffer, sizeof(buffer));
    if (n <= 0) break;
    seen.append(buffer, static_cast<std::size_t>(n));
    lines = static_cast<std::size_t>(std::count(seen.begin(), seen.end(), '\n'));
  }
  ::kill(pid, SIGKILL);
  int status = 0;
  ::waitpid(pid, &status, 0);
  // Lines printed after the read above but before the kill count too.
  while (true) {
    const ssize_t n = ::read(out[0], buffer, sizeof(buffer));
    if (n <= 0) break;
    seen.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(out[0]);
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
