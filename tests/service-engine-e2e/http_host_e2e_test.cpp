// The real service's HTTP server: its interface folder, its port search with
// the write-back, its routes over the telemetry service, and its place in
// the shut-down order.

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <json/json.h>

#include "Platform/tcp_socket.h"
#include "http-server/http_test_client.h"
#include "service-engine-e2e/service_sandbox.h"

namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using vantorix::testing::Curl;
using vantorix::testing::HttpAnswer;
using vantorix::testing::InOrder;
using vantorix::testing::ServiceSandbox;
using vantorix::testing::WaitUntil;

// Each test starts its own service in its own sandbox, taking or configuring a port beforehand
// where the case needs it, and judges it from outside by its log, its configuration text and its
// HTTP answers. Listening stands between the start and the first request, because the process
// exists before its port is open. SubmitIdentity must come before the live routes are asked, which
// are refused until then. The ports are fixed numbers on the real machine, so another program
// holding 8123 changes the results.
constexpr int kFirstPort = 8123;

// Returns false on malformed text and drops the parser's message, so callers print the body
// themselves. The builder hands over ownership of the reader, which the unique_ptr releases.
bool ParseJson(const std::string& text, Json::Value* value) {
  Json::CharReaderBuilder builder;
  std::string errors;
  const std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  return reader->parse(text.data(), text.data() + text.size(), value, &errors);
}

// A listener that holds a port for the test's length.
vantorix::platform::TcpListener HoldPort(int port) {
  // The port must fit in 16 bits. A failed listen is recorded without ending the test, and the
  // caller has to keep the returned listener in a variable for as long as the port must stay
  // taken.
  vantorix::platform::ListenStage stage{};
  int error = 0;
  auto listener = vantorix::platform::TcpListener::Listen(static_cast<std::uint16_t>(port), &stage, &error);
  EXPECT_TRUE(listener.IsOpen()) << "port " << port << " is taken: " << error;
  return listener;
}

// The text after the number makes the match exact: asking for port 812 does not match a record for
// 8123.
bool Listening(const ServiceSandbox& sandbox, int port) {
  return sandbox.Log("service_main").find("HTTP server listening on port " + std::to_string(port) + ", UI path = ") !=
         std::string::npos;
}

// A failed ASSERT here leaves only this helper; the calling test is marked failed but carries on
// with its next line.
void SubmitIdentity(int port) {
  const HttpAnswer answer = Curl(port, "/first-run", {"-d", "company_name=Acme&user_full_name=Jo+Doe"});
  ASSERT_EQ(answer.status, 200) << answer.head << answer.body;
}

TEST(HttpHostE2e, TheServiceServesItsInterfaceAndLiveDataAndStopsTheServerInOrder) {
  ServiceSandbox sandbox(ServiceSandbox::Layout{});
  sandbox.InstallUi("ui-folder/dist");
  const int pid = sandbox.StartFromConsole();
  ASSERT_GT(pid, 0);
  ASSERT_TRUE(WaitUntil([&] { return Listening(sandbox, kFirstPort); }, 30s, 100ms)) << sandbox.Log("service_main");
  // The line breaks on both sides match the whole setting, so HTTP_PORT=81234 would not pass. It
  // is polled because the write may follow the listening record.
  EXPECT_TRUE(
      WaitUntil([&] { return sandbox.ConfigText().find("\nHTTP_PORT=8123\n") != std::string::npos; }, 10s, 100ms))
      << sandbox.ConfigText();

  // Before the first-run submission: the probe and the version answer.
  const HttpAnswer health = Curl(kFirstPort, "/health");
  EXPECT_EQ(health.status, 200);
  EXPECT_EQ(health.body, "ok");
  Json::Value version;
  ASSERT_TRUE(ParseJson(Curl(kFirstPort, "/api/app/version").body, &version));
  std::string expected = VANTORIX_VERSION;
  if (std::count(expected.begin(), expected.end(), '.') > 2) expected.erase(expected.rfind('.'));
  EXPECT_EQ(version["version"].asString(), expected);
  EXPECT_EQ(Curl(kFirstPort, "/api/network").status, 403);

  SubmitIdentity(kFirstPort);
  // The prepared interface, filled from bin/ui with its stable bundle names.
  const HttpAnswer index = Curl(kFirstPort, "/");
  EXPECT_EQ(index.status, 200);
  EXPECT_THAT(index.body, HasSubstr("/assets/index.js"));
  EXPECT_EQ(Curl(kFirstPort, "/assets/index.js").status, 200);

  // The collector's process lists fill within a few cycles.
  Json::Value cpu;
  EXPECT_TRUE(WaitUntil(
      [&] {
        // Starting each poll from an empty value means the checks after the wait, and the failure
        // text, see only the latest answer.
        cpu = Json::Value();
        return ParseJson(Curl(kFirstPort, "/api/processes/cpu?limit=0").body, &cpu) && cpu["processes"].size() > 0;
      },
      30s, 250ms))
      << cpu.toStyledString();
  // A limit of 0 does not mean an empty list or an unlimited one: the wait above needs at least
  // one process, and no more than ten may come.
  EXPECT_LE(cpu["processes"].size(), 10u);
  EXPECT_TRUE(cpu["timestampMs"].isString());
  for (const char* path : {"/api/sensors", "/api/telemetry", "/api/network"}) {
    const HttpAnswer answer = Curl(kFirstPort, path);
    Json::Value value;
    EXPECT_EQ(answer.status, 200) << path;
    EXPECT_TRUE(ParseJson(answer.body, &value) && value.isObject()) << path << ": " << answer.body;
  }

  // The view name holds a quotation mark: the request's cpu\"x decodes to cpu"x. The server has to
  // escape it again in its message, or the answer would not parse.
  const HttpAnswer set = Curl(kFirstPort, "/api/set-view", {"-d", R"({"view":"cpu\"x"})"});
  Json::Value view;
  ASSERT_TRUE(ParseJson(set.body, &view)) << set.body;
  EXPECT_EQ(view["message"].asString(), "View set to cpu\"x");
  EXPECT_TRUE(view["success"].asBool());

  // The engine's views and the health document answer from the running engine.
  Json::Value summary;
  ASSERT_TRUE(ParseJson(Curl(kFirstPort, "/api/che/summary").body, &summary));
  EXPECT_EQ(summary["learningProgress"]["stages"].size(), 5u) << summary.toStyledString();
  EXPECT_TRUE(summary["statistics"]["v2Pipeline"]["stages"].isArray()) << summary.toStyledString();
  Json::Value document;
  const HttpAnswer predictions = Curl(kFirstPort, "/api/health-predictions");
  ASSERT_TRUE(ParseJson(predictions.body, &document)) << predictions.body;
  EXPECT_TRUE(document["systemHealth"].isString()) << predictions.body;
  EXPECT_TRUE(document["predictions"].isArray()) << predictions.body;

  auto stop = sandbox.Stop();
  EXPECT_EQ(stop.exit_code, 0) << stop.output;
  EXPECT_TRUE(ServiceSandbox::ProcessGone(pid, 30s));
  // The log is read once the process has gone, so its closing records are there. The HTTP server
  // stops after the gRPC server its routes draw on, and the engine saves its models last.
  EXPECT_TRUE(
      InOrder(sandbox.Log("service_main"), {"gRPC server stopped", "Stopping HTTP server...", "HTTP server stopped",
                                            "CHE stopped and models saved successfully."}));
}

TEST(HttpHostE2e, ATakenPortMovesTheServerToTheNextOneAndTheConfigurationRemembersIt) {
  auto held = HoldPort(kFirstPort);
  ServiceSandbox sandbox(ServiceSandbox::Layout{});
  sandbox.InstallUi("ui-folder/dist");
  const int pid = sandbox.StartFromConsole();
  ASSERT_GT(pid, 0);
  // With 8123 held by this test, the search must settle on 8123 + 1, so 8124 has to be free on the
  // machine.
  EXPECT_TRUE(WaitUntil([&] { return Listening(sandbox, 8124); }, 30s, 100ms)) << sandbox.Log("service_main");
  EXPECT_TRUE(
      WaitUntil([&] { return sandbox.ConfigText().find("\nHTTP_PORT=8124\n") != std::string::npos; }, 10s, 100ms))
      << sandbox.ConfigText();
  EXPECT_EQ(Curl(8124, "/health").body, "ok");
  EXPECT_EQ(sandbox.Stop().exit_code, 0);
  EXPECT_TRUE(ServiceSandbox::ProcessGone(pid, 30s));
}

TEST(HttpHostE2e, ATakenPortBelowTheRangeMovesTheServerIntoTheRange) {
  // Port 2000 is both configured and taken. The search does not go on to 2001 but starts at the
  // range's first port, 8123, which must be free here.
  auto held = HoldPort(2000);
  ServiceSandbox sandbox(ServiceSandbox::Layout{});
  sandbox.InstallUi("ui-folder/dist");
  sandbox.AddConfig("HTTP_PORT=2000\n");
  const int pid = sandbox.StartFromConsole();
  ASSERT_GT(pid, 0);
  EXPECT_TRUE(WaitUntil([&] { return Listening(sandbox, kFirstPort); }, 30s, 100ms)) << sandbox.Log("service_main");
  EXPECT_TRUE(
      WaitUntil([&] { return sandbox.ConfigText().find("\nHTTP_PORT=8123\n") != std::string::npos; }, 10s, 100ms))
      << sandbox.ConfigText();
  EXPECT_EQ(sandbox.Stop().exit_code, 0);
  EXPECT_TRUE(ServiceSandbox::ProcessGone(pid, 30s));
}

TEST(HttpHostE2e, WithoutAGrpcServerTheRoutesGiveTheUnavailableAnswers) {
  ServiceSandbox sandbox(ServiceSandbox::Layout{});
  sandbox.InstallUi("ui-folder/dist");
  // Set before the start, so that the service comes up without its gRPC server while the HTTP
  // server still listens.
  sandbox.SetSeam("VANTORIX_TEST_NO_GRPC_SERVER", "1");
  const int pid = sandbox.StartFromConsole();
  ASSERT_GT(pid, 0);
  // The sensor watchdog stops this service 25 s after its start: the checks come first.
  ASSERT_TRUE(WaitUntil([&] { return Listening(sandbox, kFirstPort); }, 20s, 100ms)) << sandbox.Log("service_main");
  SubmitIdentity(kFirstPort);
  Json::Value sensors;
  ASSERT_TRUE(ParseJson(Curl(kFirstPort, "/api/sensors").body, &sensors));
  // The unavailable answers differ by route: this one and the view setter fill "error", while the
  // process list explains itself in "message".
  EXPECT_EQ(sensors["error"].asString(), "gRPC server unavailable");
  EXPECT_EQ(Curl(kFirstPort, "/api/set-view", {"-d", R"({"view":"cpu"})"}).body,
            R"({"error":"Active view setter not available"})");
  Json::Value cpu;
  ASSERT_TRUE(ParseJson(Curl(kFirstPort, "/api/processes/cpu").body, &cpu));
  EXPECT_EQ(cpu["message"].asString(), "Process monitoring requires the gRPC server to be running.");
  EXPECT_THAT(sandbox.Log("service_main"),
              HasSubstr("WARNING: gRPC server is not available - HTTP endpoints will return error responses"));
  (void)sandbox.Stop();
  // Only the end of the process is checked, not the exit code, since the watchdog may already be
  // stopping the service by itself.
  EXPECT_TRUE(ServiceSandbox::ProcessGone(pid, 40s));
}

}  // namespace
