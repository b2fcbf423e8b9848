// The running service feeds its analysis engine: the collector's first
// engine batch leaves the gRPC server for the engine, which takes it in; a
// sandbox's recording of the feed replays through the engine.

#include <chrono>
#include <filesystem>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "service-engine-e2e/service_sandbox.h"
#include "support/build_paths.h"
#include "support/temp_folder.h"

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
  // Without its switch the service records nothing.
  EXPECT_FALSE(std::filesystem::exists(sandbox.DataFolder() / "log" / "engine_feed.jsonl"));
}

TEST(EngineFeedE2E, ARecordingOfTheFeedReplaysThroughTheEngine) {
  ServiceSandbox sandbox(ServiceSandbox::Layout{});
  sandbox.SetSeam("VANTORIX_TEST_RECORD_ENGINE_FEED", "1");
  const int pid = sandbox.StartFromConsole();
  ASSERT_GT(pid, 0);
  const auto recording = sandbox.DataFolder() / "log" / "engine_feed.jsonl";
  // Two feeds, 5 s apart.
  EXPECT_TRUE(WaitUntil(
      [&] {
        const std::string text = vantorix::testing::ReadFile(recording);
        const std::size_t first = text.find("{\"batch\":[");
        return first != std::string::npos && text.find("{\"batch\":[", first + 1) != std::string::npos;
      },
      90s, 200ms))
      << sandbox.Log("grpc_server");
  const auto stop = sandbox.Stop();
  EXPECT_EQ(stop.exit_code, 0) << stop.output;
  EXPECT_TRUE(ServiceSandbox::ProcessGone(pid, 60s));
  const std::string text = vantorix::testing::ReadFile(recording);
  EXPECT_THAT(text,
              HasSubstr("{\"component\":\"CPU\",\"id\":\"Overall\",\"metric\":\"utilization_percent\",\"value\":"));
  EXPECT_THAT(text, HasSubstr("{\"process\":{\"name\":"));

  vantorix::testing::TempFolder replay_root;
  vantorix::platform::ProcessRunOptions options;
  options.time_limit = std::chrono::minutes(2);
  options.merge_stderr = true;
  const auto timeline = replay_root.path() / "timeline.jsonl";
  const auto run = vantorix::platform::RunProcess({std::string(VANTORIX_TEST_BIN_DIR) + "/che-replay",
                                                   replay_root.path().string(), recording.string(), timeline.string()},
                                                  options);
  ASSERT_EQ(run.exit_code, 0) << run.output;
  // The engine took in every recorded batch, on the recorded pace.
  const std::string che =
      vantorix::testing::ReadFile(replay_root.path() / "ProgramData" / "Vantorix" / "log" / "che_engine.log");
  EXPECT_THAT(che, HasSubstr("[CHE BATCH] ============ Batch #2 "));
  EXPECT_THAT(vantorix::testing::ReadFile(timeline), HasSubstr("\"end\":true"));
}

}  // namespace
