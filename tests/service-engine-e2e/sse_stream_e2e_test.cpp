// The real service's telemetry stream: behind the first-run gate, then the
// opening frames and one data frame per collection cycle, each a JSON
// document that jq parses.

#include <chrono>
#include <fstream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "Platform/process_runner.h"
#include "http-server/http_test_client.h"
#include "service-engine-e2e/service_sandbox.h"

namespace {

using namespace std::chrono_literals;
using vantorix::testing::Curl;
using vantorix::testing::ServiceSandbox;
using vantorix::testing::WaitUntil;

using vantorix::testing::kHttpPort;

// curl -N for a few seconds: everything the stream sent in that time.
std::string CaptureStream(int seconds) {
  vantorix::platform::ProcessRunOptions options;
  options.time_limit = std::chrono::seconds(seconds + 20);
  options.max_output_bytes = 64u << 20;
  return vantorix::platform::RunProcess({"curl", "-s", "-N", "-i", "--max-time", std::to_string(seconds),
                                         "http://127.0.0.1:" + std::to_string(kHttpPort) + "/api/stream"},
                                        options)
      .output;
}

// The JSON texts of the stream's data frames, in order.
std::vector<std::string> DataFrames(const std::string& stream) {
  std::vector<std::string> frames;
  std::size_t at = 0;
  while ((at = stream.find("\ndata: ", at)) != std::string::npos) {
    const std::size_t begin = at + 7;
    const std::size_t end = stream.find("\n\n", begin);
    if (end == std::string::npos) break;  // cut off by the time limit
    frames.push_back(stream.substr(begin, end - begin));
    at = end;
  }
  return frames;
}

bool JqParses(const std::filesystem::path& folder, const std::string& json) {
  const auto file = folder / "frame.json";
  std::ofstream(file, std::ios::binary | std::ios::trunc) << json;
  vantorix::platform::ProcessRunOptions options;
  options.time_limit = 20s;
  const auto result = vantorix::platform::RunProcess({"jq", "-e", "type == \"object\"", file.string()}, options);
  return result.exited && result.exit_code == 0;
}

TEST(SseStreamE2e, TheStreamOpensAfterTheFirstRunAndCarriesOneParseableFramePerCycle) {
  ServiceSandbox sandbox(ServiceSandbox::Layout{});
  sandbox.InstallUi("ui-folder/dist");
  // The template's pace (the built-in default is 30 s): a dashboard cycle every 2 s.
  sandbox.AddConfig("HARDWARE_POLL_MS=1000\n");
  const int pid = sandbox.StartFromConsole();
  ASSERT_GT(pid, 0);
  ASSERT_TRUE(WaitUntil(
      [&] { return sandbox.Log("service_main").find("HTTP server listening on port 8123") != std::string::npos; }, 30s,
      100ms));
  EXPECT_EQ(Curl(kHttpPort, "/api/stream").status, 403);
  ASSERT_EQ(Curl(kHttpPort, "/first-run", {"-d", "company_name=Acme&user_full_name=Jo"}).status, 200);

  const std::string stream = CaptureStream(10);
  const std::string opening =
      "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nCache-Control: no-cache\r\nConnection: "
      "keep-alive\r\nX-Accel-Buffering: no\r\n\r\nretry: 3000\n\ndata: {\"type\":\"connected\"}\n\n";
  ASSERT_EQ(stream.substr(0, opening.size()), opening) << stream.substr(0, 400);
  std::vector<std::string> frames = DataFrames(stream);
  ASSERT_GE(frames.size(), 3u) << stream.substr(0, 400);  // connected, then at least two cycles of 2 s
  frames.erase(frames.begin());
  for (const std::string& frame : frames) {
    EXPECT_EQ(frame.rfind("{\"sensors\":{", 0), 0u) << frame.substr(0, 200);
    EXPECT_TRUE(JqParses(sandbox.Root(), frame)) << frame.substr(0, 200);
  }

  // A client joining later has a payload at once, before the next cycle.
  const std::vector<std::string> later = DataFrames(CaptureStream(1));
  ASSERT_GE(later.size(), 2u);
  EXPECT_EQ(later[1].rfind("{\"sensors\":{", 0), 0u);
  EXPECT_TRUE(JqParses(sandbox.Root(), later[1]));

  EXPECT_EQ(sandbox.Stop().exit_code, 0);
  EXPECT_TRUE(ServiceSandbox::ProcessGone(pid, 30s));
}

}  // namespace
