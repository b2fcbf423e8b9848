#include "Platform/child_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>

#include <gtest/gtest.h>

#include "support/temp_folder.h"

namespace vantorix::platform {
namespace {

using namespace std::chrono_literals;

TEST(ChildProcess, TheChildInheritsOnlyTheStandardDescriptors) {
  vantorix::testing::TempFolder folder;
  const int leaky = ::open("/dev/null", O_RDONLY);  // no O_CLOEXEC, as a library might open one
  ASSERT_GE(leaky, 3);
  const int high = ::dup2(leaky, 60);
  ASSERT_EQ(high, 60);
  SpawnRequest request;
  request.executable = "/bin/sh";
  request.arguments = {"-c", "exec /bin/ls /proc/self/fd > \"$0\"", (folder.path() / "fds").string()};
  int error = -1;
  auto child = ChildProcess::Spawn(request, &error);
  ::close(leaky);
  ::close(high);
  ASSERT_TRUE(child.has_value()) << error;
  ASSERT_TRUE(child->WaitForExit(10s));
  EXPECT_EQ(child->ExitCode(), 0);
  // 3 is ls's own handle on the folder it lists.
  EXPECT_EQ(vantorix::testing::ReadFile(folder.path() / "fds"), "0\n1\n2\n3\n");
}

bool Readable(int fd) {
  pollfd watched{fd, POLLIN, 0};
  return ::poll(&watched, 1, 0) == 1 && (watched.revents & POLLIN) != 0;
}

// The exit descriptor turns readable with the child's end and not before,
// and the wait for the exit returns as soon as the child ends, however long
// it was allowed to wait.
TEST(ChildProcess, TheExitDescriptorTurnsReadableWhenTheChildEnds) {
  SpawnRequest request;
  request.executable = "/bin/sleep";
  request.arguments = {"1000"};
  int error = -1;
  auto child = ChildProcess::Spawn(request, &error);
  ASSERT_TRUE(child.has_value()) << error;
  const int fd = child->ExitDescriptor();
  ASSERT_GE(fd, 0) << "the kernel gives no pidfd";
  EXPECT_FALSE(Readable(fd));
  EXPECT_FALSE(child->WaitForExit(0ms));
  ASSERT_TRUE(child->Signal(SIGKILL));
  pollfd watched{fd, POLLIN, 0};
  ASSERT_EQ(::poll(&watched, 1, -1), 1);
  EXPECT_TRUE(child->WaitForExit(1000s));
  EXPECT_EQ(child->ExitCode(), 128 + SIGKILL);
  EXPECT_TRUE(Readable(fd));  // stays readable after the reap
}

TEST(ProcessExitWatch, AProcessThatIsNotThereHasNoWatch) {
  EXPECT_FALSE(ProcessExitWatch::Open(0).has_value());
  EXPECT_FALSE(ProcessExitWatch::Open(-1).has_value());
  // The highest possible id is above pid_max: no process has it.
  EXPECT_FALSE(ProcessExitWatch::Open(0x3fffffff).has_value());
  const auto self = ProcessExitWatch::Open(::getpid());
  ASSERT_TRUE(self.has_value());
  EXPECT_FALSE(self->WaitForExit(0ms));
}

}  // namespace
}  // namespace vantorix::platform
