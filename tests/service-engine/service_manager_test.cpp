#include "Core/service-engine/service_manager.h"

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "Core/shared-utils/service_flags.h"
#include "Platform/service_control.h"

namespace Vantorix {
namespace {

using namespace std::chrono_literals;

std::atomic<int> g_handshake_starts{0};
std::atomic<int> g_handshake_stops{0};

// The start sequence returns once the stop flag is seen, as the real one does.
void HandshakeStart() {
  ++g_handshake_starts;
  while (!StopFlag().load()) std::this_thread::yield();
}
void HandshakeStop() { ++g_handshake_stops; }

class ServiceManagerHandshake : public ::testing::Test {
 protected:
  void SetUp() override {
    ServiceManager::SetSequences({&HandshakeStart, &HandshakeStop});
    g_handshake_starts = 0;
    g_handshake_stops = 0;
  }
  void TearDown() override {
    ServiceManager::SetSequences({});
    StopFlag().store(false);
    ::unsetenv(vantorix::platform::kServiceStartMarker);
  }

  // One run of the dispatcher with a stop that comes at once; false when the
  // service did not end within the limit (the run is then left behind).
  static bool RunWithStopAtOnce(bool stop_before_start) {
    StopFlag().store(stop_before_start);
    ::setenv(vantorix::platform::kServiceStartMarker, kServiceName, 1);
    std::promise<int> ended;
    std::future<int> result = ended.get_future();
    std::thread run([&ended] { ended.set_value(ServiceManager::Run(kServiceName)); });
    if (!stop_before_start) ServiceManager::ServiceCtrlHandler(vantorix::platform::kServiceControlStop);
    if (result.wait_for(10s) != std::future_status::ready) {
      run.detach();
      return false;
    }
    run.join();
    return result.get() == 0;
  }
};

TEST_F(ServiceManagerHandshake, AStopAtOnceEndsEveryRunWithTheShutdownSequence) {
  constexpr int kRuns = 200;
  for (int i = 0; i < kRuns; ++i) {
    ASSERT_TRUE(RunWithStopAtOnce(i % 2 == 0)) << "run " << i << " did not end";
    ASSERT_EQ(g_handshake_stops.load(), i + 1) << "run " << i << " skipped the shut-down sequence";
  }
  EXPECT_EQ(g_handshake_starts.load(), kRuns);
}

}  // namespace
}  // namespace Vantorix
