#include "Platform/process_runner.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include <gtest/gtest.h>

namespace vantorix::platform {
namespace {

using namespace std::chrono_literals;

TEST(RunProcess, CapturesOutputAndExitCodeWithArgumentsTakenLiterally) {
  auto r = RunProcess({"printf", "%s|%s", "$(id) ; rm -rf x", "two words"});
  ASSERT_TRUE(r.started);
  EXPECT_TRUE(r.exited);
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_FALSE(r.timed_out);
  EXPECT_EQ(r.output, "$(id) ; rm -rf x|two words");

  r = RunProcess({"/bin/sh", "-c", "echo out; echo err >&2; exit 3"});
  EXPECT_EQ(r.exit_code, 3);
  EXPECT_EQ(r.output, "out\n");
  r = RunProcess({"/bin/sh", "-c", "echo out; echo err >&2"}, {.merge_stderr = true});
  EXPECT_EQ(r.output, "out\nerr\n");
}

TEST(RunProcess, KillsAChildPastItsTimeLimitWithItsChildren) {
  const auto start = std::chrono::steady_clock::now();
  // The grandchild keeps the pipe open; killing the group must end both.
  auto r = RunProcess({"/bin/sh", "-c", "sleep 30 & sleep 30"}, {.time_limit = 300ms});
  EXPECT_TRUE(r.started);
  EXPECT_TRUE(r.timed_out);
  EXPECT_FALSE(r.exited);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
}

TEST(RunProcess, TheChildInheritsNoOtherDescriptor) {
  const int leaky = ::open("/dev/null", O_RDONLY);  // no O_CLOEXEC
  ASSERT_GE(leaky, 3);
  auto r = RunProcess({"ls", "/proc/self/fd"});
  ::close(leaky);
  EXPECT_EQ(r.output, "0\n1\n2\n3\n");  // 3 is ls's own handle on the folder
}

TEST(RunProcess, BoundsOutputAndReportsMissingPrograms) {
  auto r = RunProcess({"head", "-c", "100000", "/dev/zero"}, {.max_output_bytes = 1000});
  EXPECT_TRUE(r.exited);
  EXPECT_EQ(r.output.size(), 1000u);
  EXPECT_TRUE(r.output_truncated);

  r = RunProcess({"vantorix-no-such-program"});
  EXPECT_FALSE(r.started);
  EXPECT_EQ(r.spawn_error, ENOENT);
  r = RunProcess({});
  EXPECT_FALSE(r.started);
}

}  // namespace
}  // namespace vantorix::platform
