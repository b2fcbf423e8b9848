#include "Platform/child_process.h"

#include <fcntl.h>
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

}  // namespace
}  // namespace vantorix::platform
