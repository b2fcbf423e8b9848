// The real service started with no browser interface anywhere: the HTTP
// server listens on the prepared (empty) folder without the telemetry bridge,
// so the first-run gate and the health probe work, every live route answers
// 503, the collector pushes nothing to /api/stream, and the service stops in
// order.

#include <chrono>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "Platform/tcp_socket.h"
#include "http-server/http_test_client.h"
#include "http-server/stream_reader.h"
#include "service-engine-e2e/service_sandbox.h"

namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using vantorix::testing::Curl;
using vantorix::testing::HttpAnswer;
using vantorix::testing::InOrder;
using vantorix::testing::kHttpPort;
using vantorix::testing::ServiceSandbox;
using vantorix::testing::StreamReader;
using vantorix::testing::WaitUntil;

constexpr const char* kNoUiUnavailable = R"({"error":"Service not available"})";
constexpr const char* kNoUiFirstRunRequired = R"({"error":"first_run_required","redirect":"/first-run"})";

// The routes that reach the collector only through the bridge.
constexpr const char* kNoUiLiveRoutes[] = {
    "/api/sensors",
    "/api/processes",
    "/api/processes/cpu?limit=5",
    "/api/processes/memory",
    "/api/processes/gpu",
    "/api/processes/disk",
    "/api/processes/network",
    "/api/telemetry",
    "/api/network",
    "/api/network/inventory",
    "/api/network/stats",
    "/api/inventory",
    "/api/refresh-disks",
    "/api/system-status",
    "/api/che/summary",
    "/api/che/statistics",
    "/api/che/learning-progress",
    "/api/che/v2/ensemble",
    "/api/che/v2/pipeline",
    "/api/che/v2/thresholds",
    "/api/che/v2/feedback",
};

// The n-th telemetry batch the collector handed the engine (a DEBUG record).
bool NoUiBatchSent(const ServiceSandbox& sandbox, int n) {
  return sandbox.Log("grpc_server").find("[CHE FEED] Telemetry batch #" + std::to_string(n) + " sent to CHE") !=
         std::string::npos;
}

TEST(NoUiStartE2e, WithoutAnInterfaceFolderTheLiveRoutesAnswer503AndNoTelemetryIsPushed) {
  ServiceSandbox sandbox(ServiceSandbox::Layout{});
  // A dashboard cycle every 2 s, and the collector's feed record in the log.
  sandbox.AddConfig("HARDWARE_POLL_MS=1000\nLOG_LEVEL_GRPC_SERVER=DEBUG\n");
  const int pid = sandbox.StartFromConsole();
  ASSERT_GT(pid, 0);
  ASSERT_TRUE(WaitUntil(
      [&] {
        return sandbox.Log("service_main").find("HTTP server listening on port 8123, UI path = ") != std::string::npos;
      },
      30s, 100ms))
      << sandbox.Log("service_main");
  const std::string main_log = sandbox.Log("service_main");
  EXPECT_THAT(main_log, HasSubstr("Warning: Could not find UI dist folder. UI will not be available."));
  EXPECT_THAT(main_log,
              HasSubstr("HTTP server listening on port 8123, UI path = " + (sandbox.DataFolder() / "ui").string()));

  // The gate stands before the identity is set: the probe answers, an API
  // route below the gate is refused, any page is the built-in first-run form.
  const HttpAnswer health = Curl(kHttpPort, "/health");
  EXPECT_EQ(health.status, 200);
  EXPECT_EQ(health.body, "ok");
  const HttpAnswer refused = Curl(kHttpPort, "/api/network");
  EXPECT_EQ(refused.status, 403);
  EXPECT_EQ(refused.body, kNoUiFirstRunRequired);
  EXPECT_EQ(Curl(kHttpPort, "/api/stream").status, 403);
  const HttpAnswer form = Curl(kHttpPort, "/");
  EXPECT_EQ(form.status, 200);
  EXPECT_THAT(form.body, HasSubstr("company_name"));
  // A live route above the gate already gives the no-bridge answer.
  EXPECT_EQ(Curl(kHttpPort, "/api/telemetry").body, kNoUiUnavailable);

  const HttpAnswer submitted = Curl(kHttpPort, "/first-run", {"-d", "company_name=Acme&user_full_name=Jo+Doe"});
  ASSERT_EQ(submitted.status, 200) << submitted.head << submitted.body;
  EXPECT_EQ(Curl(kHttpPort, "/first-run", {"-d", "company_name=B&user_full_name=C"}).status, 403);

  for (const char* path : kNoUiLiveRoutes) {
    const HttpAnswer answer = Curl(kHttpPort, path);
    EXPECT_EQ(answer.status, 503) << path;
    EXPECT_EQ(answer.body, kNoUiUnavailable) << path;
  }
  const HttpAnswer verify = Curl(kHttpPort, "/api/verify-process", {"-d", R"({"process_name":"sh"})"});
  EXPECT_EQ(verify.status, 503);
  EXPECT_EQ(verify.body, kNoUiUnavailable);
  // No interface to serve: the web root is empty.
  EXPECT_EQ(Curl(kHttpPort, "/").status, 404);
  EXPECT_EQ(Curl(kHttpPort, "/settings/general").status, 404);
  // What the server answers on its own, and the engine's own views, still answer.
  EXPECT_EQ(Curl(kHttpPort, "/api/app/version").status, 200);
  EXPECT_EQ(Curl(kHttpPort, "/api/che/status").status, 200);
  EXPECT_EQ(Curl(kHttpPort, "/api/health-predictions").status, 200);
  EXPECT_EQ(Curl(kHttpPort, "/api/set-view", {"-d", R"({"view":"cpu"})"}).body, R"({"success":true,"queued":true})");

  // The stream opens, and while the collector runs cycle after cycle (its
  // engine batches come 5 s or more apart, a dashboard cycle every 2 s)
  // nothing follows the opening frames; the stop closes the stream.
  ASSERT_TRUE(WaitUntil([&] { return NoUiBatchSent(sandbox, 1); }, 90s, 200ms)) << sandbox.Log("grpc_server");
  int error = 0;
  auto connection = vantorix::platform::TcpConnection::ConnectLoopback(kHttpPort, &error);
  ASSERT_TRUE(connection.IsOpen()) << error;
  ASSERT_EQ(connection.SendAll("GET /api/stream HTTP/1.1\r\nHost: 127.0.0.1:8123\r\n\r\n",
                               std::chrono::steady_clock::now() + 10s),
            0);
  StreamReader stream(std::move(connection));
  ASSERT_TRUE(stream.ReadUntil("data: {\"type\":\"connected\"}\n\n")) << stream.Text();
  ASSERT_TRUE(WaitUntil([&] { return NoUiBatchSent(sandbox, 3); }, 60s, 200ms)) << sandbox.Log("grpc_server");

  auto stop = sandbox.Stop();
  EXPECT_EQ(stop.exit_code, 0) << stop.output;
  EXPECT_TRUE(ServiceSandbox::ProcessGone(pid, 30s));
  EXPECT_TRUE(stream.ReadToClose(10s));
  EXPECT_EQ(stream.Count("data: "), 1u) << stream.Text().substr(0, 400);
  EXPECT_TRUE(
      InOrder(sandbox.Log("service_main"), {"gRPC server stopped", "Stopping HTTP server...", "HTTP server stopped",
                                            "CHE stopped and models saved successfully."}))
      << sandbox.Log("service_main");
}

}  // namespace
