// The running service feeds its analysis engine: the collector's first
// engine batch leaves the gRPC server for the engine, which takes it in.

#include <chrono>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "service-engine-e2e/service_sandbox.h"

namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using vantorix::testing::ServiceSandbox;
using vantorix::testing::WaitUntil;

TEST(EngineFeedE2E, TheFirstBatchReachesTheEngine) {
  ServiceSandbox sandbox(ServiceSandbox::Layout{});
  // The feed's record is DEBUG: the sandbox's INFO and the template's WARN drop it.
  sandbox.AddConfig("LOG_LEVEL_GRPC_SERVER=DEBUG\nLOG_LEVEL_CHE=TRACE\n");
  const int pid = sandbox.StartFromConsole();
  ASSERT_GT(pid, 0);
  const std::string sent =
      "[CHE FEED] Telemetry batch #1 sent to CHE (components: CPU/GPU/Memory/Disk/Network/Processes)";
  // The service feeds on its first collector cycle: about 10 s on a quiet
  // machine; the wait allows a loaded one.
  EXPECT_TRUE(WaitUntil([&] { return sandbox.Log("grpc_server").find(sent) != std::string::npos; }, 90s, 200ms))
      << sandbox.Log("grpc_server");
  // The engine took the batch in, the processor's rows among its rows.
  EXPECT_TRUE(WaitUntil(
      [&] { return sandbox.Log("che_engine").find("[CHE BATCH] ============ Batch #1 ") != std::string::npos; }, 30s,
      200ms))
      << sandbox.Log("che_engine");
  EXPECT_THAT(sandbox.Log("che_engine"), HasSubstr("  - CPU: "));

  const auto stop = sandbox.Stop();
  EXPECT_EQ(stop.exit_code, 0) << stop.output;
  EXPECT_TRUE(ServiceSandbox::ProcessGone(pid, 60s));
  EXPECT_EQ(sandbox.Log("grpc_server").find("[CHE] Error sending telemetry"), std::string::npos);
}

}  // namespace
