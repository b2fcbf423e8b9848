// Process handles and the descriptor limit against the real /proc.
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <vector>

#include <gtest/gtest.h>

#include "Platform/current_process.h"
#include "Platform/paths.h"
#include "Platform/proc_process.h"
#include "support/descriptor_limit.h"

namespace vantorix::platform {
namespace {

// The folder opened for the listing is counted too, but equally in every call, so only the
// comparison of two counts has a meaning.
std::size_t OpenDescriptors() {
  std::size_t count = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    (void)entry;
    ++count;
  }
  return count;
}

// All 200 handles stay alive until the second count, so even one descriptor kept by each would
// show as a large difference.
TEST(UnpinnedProcessHandle, ReadsWithoutHoldingADescriptor) {
  SetSystemRoot("/");
  const std::size_t before = OpenDescriptors();
  std::vector<ProcessHandle> handles;
  for (int i = 0; i < 200; ++i) handles.push_back(ProcessHandle::ForPid(CurrentProcessId()));
  for (const auto& handle : handles) {
    const auto stat = handle.ReadStat();
    ASSERT_TRUE(stat.has_value());
    EXPECT_EQ(stat->pid, CurrentProcessId());
    EXPECT_EQ(handle.LastError(), 0);
    EXPECT_TRUE(handle.IsAlive());
    EXPECT_FALSE(handle.pinned());
  }
  EXPECT_FALSE(handles.front().ReadLink("exe").value_or("").empty());
  EXPECT_FALSE(handles.front().ListDirectory("fd").empty());
  EXPECT_EQ(OpenDescriptors(), before);
}

// The child must be reaped before the handle is read: an unreaped one stays as a zombie whose stat
// can still be read.
TEST(UnpinnedProcessHandle, OnlyAnExitReadsAsGone) {
  SetSystemRoot("/");
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) std::_Exit(0);
  ASSERT_EQ(::waitpid(child, nullptr, 0), child);  // reaped: its /proc entry is gone
  const ProcessHandle gone = ProcessHandle::ForPid(static_cast<std::uint32_t>(child));
  EXPECT_FALSE(gone.ReadStat().has_value());
  EXPECT_TRUE(IsGoneError(gone.LastError())) << gone.LastError();
  EXPECT_FALSE(gone.IsAlive());

  // Only ENOENT and ESRCH mean that the process has ended. EMFILE and ENFILE are a shortage of
  // descriptors, in this process or in the whole system, and the remaining errors are neither, so
  // no exit may be concluded from them.
  struct Case {
    int error;
    bool gone;
    bool descriptors;
  } cases[] = {{ENOENT, true, false},  {ESRCH, true, false},   {EMFILE, false, true}, {ENFILE, false, true},
               {EACCES, false, false}, {ENOMEM, false, false}, {EISDIR, false, false}};
  for (const auto& c : cases) {
    EXPECT_EQ(IsGoneError(c.error), c.gone) << c.error;
    EXPECT_EQ(IsDescriptorExhaustion(c.error), c.descriptors) << c.error;
  }
}

TEST(UnpinnedProcessHandle, NoFreeDescriptorIsNotAnExit) {
  SetSystemRoot("/");
  // The fast style forks at the statement and runs its block in the child without starting the
  // test program anew.
  GTEST_FLAG_SET(death_test_style, "fast");
  // The descriptors are used up in the forked child only, so later tests still have theirs. The
  // handle is made before the hog takes the rest, and the findings leave through stderr, which is
  // already open, to be matched against the expected text.
  EXPECT_EXIT(
      {
        const ProcessHandle self = ProcessHandle::ForPid(CurrentProcessId());
        testing::DescriptorHog hog;
        const bool read = self.ReadStat().has_value();
        const int error = self.LastError();
        const bool alive = self.IsAlive();  // needs no descriptor
        std::fprintf(stderr, "read %d, error %s, gone %d, alive %d\n", read, error == EMFILE ? "EMFILE" : "other",
                     IsGoneError(error), alive);
        std::fflush(stderr);
        std::_Exit(0);
      },
      ::testing::ExitedWithCode(0), "read 0, error EMFILE, gone 0, alive 1");
}

TEST(DescriptorLimit, SoftLimitIsRaisedToTheHardLimit) {
  GTEST_FLAG_SET(death_test_style, "fast");
  // The limit is lowered in the forked child, leaving the test program's own as it was. The hard
  // limit must be above 128, or "raised 0" is printed and the match fails. The second call must
  // succeed as well, with the same soft limit before and after.
  EXPECT_EXIT(
      {
        testing::LowerDescriptorLimit(128);
        const auto raise = RaiseDescriptorLimit();
        const auto now = GetDescriptorLimit();
        const bool ok = raise.error == 0 && raise.before.soft == 128 && now && now->soft == now->hard &&
                        raise.after.soft == now->soft && now->hard > 128;
        const auto again = RaiseDescriptorLimit();  // nothing left to raise
        std::fprintf(stderr, "raised %d, again %d\n", ok, again.error == 0 && again.before.soft == again.after.soft);
        std::fflush(stderr);
        std::_Exit(0);
      },
      ::testing::ExitedWithCode(0), "raised 1, again 1");
}

}  // namespace
}  // namespace vantorix::platform
