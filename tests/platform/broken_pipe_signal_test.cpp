// SIGPIPE ignored in this process, and the default action back in the
// children the platform layer starts.

#include "Platform/broken_pipe_signal.h"

#include <csignal>
#include <cstdint>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "Platform/process_runner.h"

namespace vantorix::platform {
namespace {

// The SigIgn mask of a /proc/<pid>/status text; 0 when it has none.
std::uint64_t IgnoredMask(const std::string& status) {
  const std::size_t at = status.find("SigIgn:");
  return at == std::string::npos ? 0 : std::stoull(status.substr(at + 7), nullptr, 16);
}

bool Ignores(std::uint64_t mask, int signal_number) { return ((mask >> (signal_number - 1)) & 1) != 0; }

TEST(BrokenPipeSignal, IgnoredHereAndDefaultInChildren) {
  struct sigaction before {};
  ASSERT_EQ(::sigaction(SIGPIPE, nullptr, &before), 0);
  IgnoreBrokenPipeSignal();

  std::ifstream own("/proc/self/status");
  const std::string status((std::istreambuf_iterator<char>(own)), std::istreambuf_iterator<char>());
  EXPECT_TRUE(Ignores(IgnoredMask(status), SIGPIPE));
  EXPECT_EQ(::raise(SIGPIPE), 0);  // would end this test with the default action

  const ProcessRunResult child = RunProcess({"cat", "/proc/self/status"});
  ASSERT_TRUE(child.exited) << child.spawn_error;
  ASSERT_NE(child.output.find("SigIgn:"), std::string::npos);
  EXPECT_FALSE(Ignores(IgnoredMask(child.output), SIGPIPE));

  ASSERT_EQ(::sigaction(SIGPIPE, &before, nullptr), 0);
}

}  // namespace
}  // namespace vantorix::platform
