// Thread names as the kernel shows them to top, perf and /proc.
#include "Platform/thread_name.h"

#include <unistd.h>

#include <fstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>

namespace vantorix::platform {
namespace {

// Reads the name from procfs, as a check on CurrentThreadName that does not go through it. The
// path resolves to the calling thread, so this has to run on the thread that was named.
std::string KernelName() {
  std::ifstream comm("/proc/thread-self/comm");
  std::string name;
  std::getline(comm, name);
  return name;
}

TEST(ThreadName, TheKernelShowsTheNameAndALongOneIsCutTo15Bytes) {
  const struct {
    std::string given;
    std::string shown;
  } kCases[] = {{"vx-collector", "vx-collector"},
                {"vx-123456789012", "vx-123456789012"},      // exactly 15
                {"vx-software-monitor", "vx-software-mon"},  // cut
                {"", ""}};
  for (const auto& c : kCases) {
    std::string seen, kernel;
    // Each case names a thread of its own, so the test runner's thread keeps its name. The join
    // comes before the checks read seen and kernel.
    std::thread([&] {
      SetCurrentThreadName(c.given);
      seen = CurrentThreadName();
      kernel = KernelName();
    }).join();
    EXPECT_EQ(seen, c.shown) << c.given;
    EXPECT_EQ(kernel, c.shown) << c.given;
  }
}

TEST(ThreadName, NamingOneThreadLeavesTheOthersAlone) {
  const std::string before = CurrentThreadName();
  std::thread([] { SetCurrentThreadName("vx-other"); }).join();
  EXPECT_EQ(CurrentThreadName(), before);
}

}  // namespace
}  // namespace vantorix::platform
