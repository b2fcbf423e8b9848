#include "Platform/process_runner.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include <gtest/gtest.h>

#include "Platform/program_search.h"
#include "support/path_decoys.h"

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

// A root service started from a console inherits its PATH: a program named
// without a folder must still be the system's, and so must whatever the child
// itself looks up.
TEST(RunProcess, NamesAreFoundInTheSystemFoldersAndTheChildGetsTheirPathWhateverOursIs) {
  const vantorix::testing::PathDecoys decoys({"printf", "sh"});
  auto r = RunProcess({"printf", "real"});
  EXPECT_EQ(r.output, "real");
  EXPECT_FALSE(decoys.Ran("printf"));
  // What a child runs by name (tar runs gzip so) comes from the same folders.
  r = RunProcess({"/bin/sh", "-c", "echo \"$PATH\"; env sh -c 'echo child'"});
  EXPECT_EQ(r.output, std::string(kSystemProgramPath) + "\nchild\n");
  EXPECT_FALSE(decoys.Ran("sh"));

  // Only a program of the system folders: one that exists only on our PATH is not found.
  const vantorix::testing::PathDecoys only_ours({"vantorix-decoy-only"});
  r = RunProcess({"vantorix-decoy-only"});
  EXPECT_FALSE(r.started);
  EXPECT_EQ(r.spawn_error, ENOENT);
  EXPECT_FALSE(only_ours.Ran("vantorix-decoy-only"));
}

TEST(ProgramSearch, OnlyNamesWithoutAFolderAreSearchedAndPathIsReplacedOnce) {
  EXPECT_EQ(FindSystemProgram("sh"), "/usr/bin/sh");  // merged /usr: /usr/bin before /bin
  EXPECT_TRUE(FindSystemProgram("").empty());
  EXPECT_TRUE(FindSystemProgram("bin/sh").empty());
  EXPECT_TRUE(FindSystemProgram("vantorix-no-such-program").empty());

  const std::string fixed = "PATH=" + std::string(kSystemProgramPath);
  const struct {
    std::vector<std::string> given;
    std::vector<std::string> expected;
  } kCases[] = {
      {{"HOME=/root", "PATH=/root/.cargo/bin:/usr/bin", "LANG=C"}, {"HOME=/root", fixed, "LANG=C"}},
      {{"PATH=/a", "X=1", "PATH=/b"}, {fixed, "X=1"}},
      {{"X=1", "MYPATH=/a"}, {"X=1", "MYPATH=/a", fixed}},
      {{}, {fixed}},
  };
  for (const auto& c : kCases) EXPECT_EQ(WithSystemProgramPath(c.given), c.expected);
}

}  // namespace
}  // namespace vantorix::platform
