// Facts of this process and of the live process table that hold whatever
// the system root: the environment handed to a child, the libraries mapped
// here, and the executable of a live pid.

#include <signal.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <filesystem>

#include <gtest/gtest.h>

#include "Platform/child_process.h"
#include "Platform/current_process.h"
#include "Platform/paths.h"
#include "Platform/process_end.h"
#include "support/test_roots.h"

namespace vantorix::platform {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

TEST(OwnProcess, TheEnvironmentIsTheProcessesOwnNow) {
  ASSERT_EQ(::setenv("VANTORIX_OWN_PROCESS_TEST", "a=b c", 1), 0);
  const std::vector<std::string> environment = CurrentEnvironment();
  ::unsetenv("VANTORIX_OWN_PROCESS_TEST");
  EXPECT_NE(std::find(environment.begin(), environment.end(), "VANTORIX_OWN_PROCESS_TEST=a=b c"), environment.end());
  const std::vector<std::string> after = CurrentEnvironment();
  EXPECT_EQ(std::count_if(after.begin(), after.end(),
                          [](const std::string& v) { return v.starts_with("VANTORIX_OWN_PROCESS_TEST="); }),
            0);
}

TEST(OwnProcess, FindsAMappedLibraryByItsNameWhateverTheSystemRoot) {
  // A fixture system root has no maps of this process: the real one is read.
  vantorix::testing::TestRoots roots("workstation");
  const fs::path curl = LoadedLibraryPath("libcurl.so");
  ASSERT_FALSE(curl.empty());
  EXPECT_TRUE(curl.is_absolute());
  EXPECT_TRUE(curl.filename().string().starts_with("libcurl.so"));
  EXPECT_TRUE(fs::exists(curl));
  EXPECT_TRUE(LoadedLibraryPath("libno-such-library-here.so").empty());
}

TEST(OwnProcess, TheLiveExecutableOfAPidIgnoresTheSystemRoot) {
  vantorix::testing::TestRoots roots("workstation");
  EXPECT_EQ(fs::path(LiveExecutablePath(CurrentProcessId())), ExecutablePath());

  SpawnRequest request;
  request.executable = "/bin/sleep";
  request.arguments = {"30"};
  int error = 0;
  std::optional<ChildProcess> child = ChildProcess::Spawn(request, &error);
  ASSERT_TRUE(child) << error;
  const std::string running = LiveExecutablePath(static_cast<std::uint32_t>(child->Pid()));
  EXPECT_EQ(fs::path(running).filename(), "sleep");
  EXPECT_TRUE(fs::equivalent(running, "/bin/sleep"));
  ASSERT_TRUE(child->Signal(SIGKILL));
  ASSERT_TRUE(child->WaitForExit(10s));
  EXPECT_EQ(LiveExecutablePath(static_cast<std::uint32_t>(child->Pid())), "");  // reaped: no such process
  EXPECT_EQ(LiveExecutablePath(0), "");
}

}  // namespace
}  // namespace vantorix::platform
