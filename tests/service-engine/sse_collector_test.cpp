// The collector wired to an HTTP server as the host wires them: its cycle's
// telemetry reaches the telemetry stream and its alert list and engine
// summary the event clients, each named frame followed by its plain twin.

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include <gtest/gtest.h>
#include <json/json.h>

#include "Bridge/browser/grpc-server/grpc_server.h"
#include "Bridge/browser/grpc-server/grpc_server_wrapper.h"
#include "Bridge/browser/http-server/http_server.h"
#include "Core/database/db_schema.h"
#include "Core/shared-utils/logger.h"
#include "grpc-server/service_fixture.h"
#include "support/facade_test.h"

namespace {

using namespace std::chrono_literals;

class SseCollectorTest : public Vantorix::Database::testing::FacadeTest {
 protected:
  static void SetUpTestSuite() {
    Vantorix::SetConsoleEnabled(false);
    Vantorix::SetFileLoggingEnabled(false);
  }
};

// Reads from the connection until the text holds count copies of needle.
bool ReadUntilCount(vantorix::platform::TcpConnection& connection, std::string& text, const std::string& needle,
                    std::size_t count, std::chrono::seconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  char buffer[65536];
  auto occurrences = [&] {
    std::size_t n = 0;
    for (std::size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
    return n;
  };
  while (occurrences() < count) {
    int error = 0;
    const long got = connection.Receive(buffer, sizeof(buffer), deadline, &error);
    if (got <= 0) return false;
    text.append(buffer, static_cast<std::size_t>(got));
  }
  return true;
}

TEST_F(SseCollectorTest, TheCollectorsTelemetryAndAlertEventsReachTheStreams) {
  ASSERT_TRUE(db()->Initialize(DbFile()).success);
  ASSERT_TRUE(Vantorix::Database::DatabaseSchema::CreateAllTables());
  vantorix::testing::PublishPollIntervals(500, 500);

  const auto ui = dir_.path() / "ui";
  std::filesystem::create_directories(ui);
  std::ofstream(ui / "index.html") << "<html></html>";
  vantorix::service::HttpServer http;
  ASSERT_TRUE(http.Start(0, ui.string()));

  vantorix::platform::ListenStage stage{};
  int error = 0;
  auto listener = vantorix::platform::TcpListener::Listen(0, &stage, &error);
  auto events = vantorix::platform::TcpConnection::ConnectLoopback(static_cast<std::uint16_t>(listener.Port()), &error);
  auto accepted = listener.Accept(5s, &error);
  ASSERT_TRUE(http.AddEventClient(std::make_shared<vantorix::platform::TcpConnection>(std::move(accepted))));

  vantorix::service::GrpcServer grpc(vantorix::testing::MakeService());
  grpc.SetHttpServer(&http);
  ASSERT_TRUE(grpc.Start("127.0.0.1:0"));

  std::string text;
  ASSERT_TRUE(ReadUntilCount(events, text, "event: alerts\n", 3, 60s)) << text.substr(0, 400);
  ASSERT_TRUE(ReadUntilCount(events, text, "event: che-summary\n", 2, 60s)) << text.substr(0, 400);
  grpc.Stop();
  http.Stop();
  // Every named frame is followed at once by the same JSON as a plain frame
  // (the first two: the third may be cut short).
  std::size_t at = text.find("event: alerts\n");
  for (int i = 0; i < 2; ++i, at = text.find("event: alerts\n", at + 1)) {
    ASSERT_NE(at, std::string::npos);
    const std::size_t data = at + 14;
    ASSERT_EQ(text.compare(data, 6, "data: "), 0);
    const std::size_t end = text.find("\n\n", data);
    ASSERT_NE(end, std::string::npos);
    const std::string json = text.substr(data + 6, end - data - 6);
    EXPECT_EQ(json.rfind("{\"alerts\":[", 0), 0u) << json;
    EXPECT_EQ(text.compare(end + 2, 6 + json.size() + 2, "data: " + json + "\n\n"), 0) << text.substr(end, 200);
  }
  // The engine's summary too, a whole JSON object with its plain twin.
  const std::size_t summary = text.find("event: che-summary\ndata: ");
  ASSERT_NE(summary, std::string::npos);
  const std::size_t data = summary + 19 + 6;
  const std::size_t end = text.find("\n\n", data);
  ASSERT_NE(end, std::string::npos);
  const std::string json = text.substr(data, end - data);
  Json::Value value;
  std::string errors;
  const std::unique_ptr<Json::CharReader> reader(Json::CharReaderBuilder().newCharReader());
  ASSERT_TRUE(reader->parse(json.data(), json.data() + json.size(), &value, &errors)) << json;
  EXPECT_TRUE(value["decisionRecords"].isMember("pipelineEnabled")) << json;
  EXPECT_EQ(value["learningProgress"]["stages"].size(), 5u) << json;
  EXPECT_EQ(text.compare(end + 2, 6 + json.size() + 2, "data: " + json + "\n\n"), 0) << text.substr(end, 200);
}

}  // namespace
