// The server-sent event channels over real loopback connections: exact
// frames, the replay, named events, stalled and dead clients, interleaving
// senders and a quick Stop.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <json/json.h>

#include "http-server/http_server_fixture.h"
#include "http-server/stream_reader.h"
#include "support/wait_until.h"

namespace vantorix::testing {
namespace {

using namespace std::chrono_literals;

constexpr std::string_view kOpening =
    "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nCache-Control: no-cache\r\nConnection: "
    "keep-alive\r\nX-Accel-Buffering: no\r\n\r\nretry: 3000\n\ndata: {\"type\":\"connected\"}\n\n";

class SseChannelsTest : public HttpServerTest {
 protected:
  void StartStreams(std::chrono::milliseconds send_timeout = 2000ms, std::chrono::milliseconds heartbeat = 30000ms) {
    service::HttpServerOptions options;
    options.stream_send_timeout = send_timeout;
    options.heartbeat_interval = heartbeat;
    StartServer(options);
    CompleteFirstRun();
  }
  // A telemetry client, its opening read.
  std::unique_ptr<StreamReader> OpenTelemetry() { return OpenTelemetryAs(0); }
  // The same from another local account.
  std::unique_ptr<StreamReader> OpenTelemetryAs(std::uint32_t uid) {
    auto connection = ConnectLoopbackAs(uid, port_);
    EXPECT_TRUE(connection.IsOpen());
    EXPECT_EQ(connection.SendAll("GET /api/stream HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n",
                                 std::chrono::steady_clock::now() + 5s),
              0);
    auto reader = std::make_unique<StreamReader>(std::move(connection));
    EXPECT_TRUE(reader->ReadUntil("data: {\"type\":\"connected\"}\n\n")) << reader->Text();
    return reader;
  }
  // A stream request and its answer's first bytes, without failing on a refusal.
  std::unique_ptr<StreamReader> RequestStream(std::uint32_t uid, const std::string& path) {
    auto connection = ConnectLoopbackAs(uid, port_);
    EXPECT_EQ(connection.SendAll("GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n",
                                 std::chrono::steady_clock::now() + 5s),
              0);
    auto reader = std::make_unique<StreamReader>(std::move(connection));
    reader->ReadAtLeast(12, 10s);
    return reader;
  }
  // An event client handed to the server, as the update-events route does.
  std::unique_ptr<StreamReader> OpenEventClient() {
    platform::ListenStage stage{};
    int error = 0;
    auto listener = platform::TcpListener::Listen(0, &stage, &error);
    auto client = platform::TcpConnection::ConnectLoopback(static_cast<std::uint16_t>(listener.Port()), &error);
    auto accepted = listener.Accept(5s, &error);
    EXPECT_TRUE(accepted.IsOpen());
    EXPECT_TRUE(server_->AddEventClient(std::make_shared<platform::TcpConnection>(std::move(accepted))));
    return std::make_unique<StreamReader>(std::move(client));
  }
};

TEST_F(SseChannelsTest, ATelemetryClientGetsTheOpeningThenTheLastPayloadBeforeNewerOnes) {
  StartStreams();
  auto first = OpenTelemetry();
  EXPECT_EQ(first->Text(), kOpening);
  server_->BroadcastTelemetry(R"({"n":1})");
  EXPECT_TRUE(first->ReadUntil("data: {\"n\":1}\n\n"));
  server_->BroadcastData(R"({"reload":true})");
  EXPECT_TRUE(first->ReadUntil("data: {\"reload\":true}\n\n"));

  // A later client: the last telemetry payload (not the plain data frame) first.
  auto later = OpenTelemetry();
  EXPECT_TRUE(later->ReadUntil("data: {\"n\":1}\n\n"));
  server_->BroadcastTelemetry(R"({"n":2})");
  EXPECT_TRUE(later->ReadUntil("data: {\"n\":2}\n\n"));
  EXPECT_EQ(later->Text(), std::string(kOpening) + "data: {\"n\":1}\n\ndata: {\"n\":2}\n\n");
  EXPECT_EQ(server_->StreamClientCount(), 2u);
}

TEST_F(SseChannelsTest, NamedEventsReachEventClientsOnlyEachFollowedByItsPlainTwin) {
  StartStreams();
  auto telemetry = OpenTelemetry();
  auto events = OpenEventClient();
  server_->BroadcastEvent("alerts", R"({"alerts":[]})");
  EXPECT_TRUE(events->ReadUntil("data: {\"alerts\":[]}\n\ndata: {\"alerts\":[]}\n\n"));
  EXPECT_EQ(events->Text(), "event: alerts\ndata: {\"alerts\":[]}\n\ndata: {\"alerts\":[]}\n\n");
  // The telemetry client saw nothing of it: its next frame is the next payload.
  server_->BroadcastTelemetry(R"({"n":3})");
  EXPECT_TRUE(telemetry->ReadUntil("data: {\"n\":3}\n\n"));
  EXPECT_EQ(telemetry->Text(), std::string(kOpening) + "data: {\"n\":3}\n\n");
}

TEST_F(SseChannelsTest, TheHeartbeatReachesBothChannelsWhole) {
  StartStreams(2000ms, 100ms);
  auto telemetry = OpenTelemetry();
  auto events = OpenEventClient();
  EXPECT_TRUE(telemetry->ReadUntil(": heartbeat\n\n: heartbeat\n\n"));
  EXPECT_TRUE(events->ReadUntil(": heartbeat\n\n: heartbeat\n\n"));
}

TEST_F(SseChannelsTest, AClientThatNeverReadsDelaysNobodyAndIsDropped) {
  StartStreams();
  int error = 0;
  auto stalled = platform::TcpConnection::ConnectLoopback(static_cast<std::uint16_t>(port_), &error);
  ASSERT_EQ(
      stalled.SendAll("GET /api/stream HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", std::chrono::steady_clock::now() + 5s), 0);
  auto reader = OpenTelemetry();
  ASSERT_TRUE(WaitUntil([&] { return server_->StreamClientCount() == 2; }, 10s));

  // The healthy client reads all along.
  auto healthy = std::async(std::launch::async, [&] { return reader->ReadUntil("data: {\"after\":1}\n\n", 60s); });
  // Frames far larger than the socket buffers: the stalled client's writer
  // blocks, then times out; the broadcasts only queue.
  const std::string big = "{\"pad\":\"" + std::string(256 << 10, 'x') + "\"}";
  auto slowest = std::chrono::steady_clock::duration::zero();
  EXPECT_TRUE(WaitUntil(
      [&] {
        const auto started = std::chrono::steady_clock::now();
        server_->BroadcastTelemetry(big);
        slowest = std::max(slowest, std::chrono::steady_clock::now() - started);
        return server_->StreamClientCount() == 1;
      },
      60s, 20ms));
  // However long the stalled writer waits, a broadcast never waits with it
  // beyond the send time-out.
  EXPECT_LT(slowest, 2000ms);
  server_->BroadcastTelemetry(R"({"after":1})");
  EXPECT_TRUE(healthy.get());
}

// Small frames at a stream's pace would take the kernel's buffers minutes to
// fill: a client that reads nothing is closed once it has read nothing for
// the stall limit, while one that reads stays.
TEST_F(SseChannelsTest, AClientThatReadsNothingIsClosedLongBeforeTheBuffersFill) {
  service::HttpServerOptions options;
  options.stream_drain_limit = 1000ms;
  StartServer(options);
  CompleteFirstRun();
  int error = 0;
  auto never_reads = platform::TcpConnection::ConnectLoopback(static_cast<std::uint16_t>(port_), &error);
  ASSERT_EQ(
      never_reads.SendAll("GET /api/stream HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", std::chrono::steady_clock::now() + 5s),
      0);
  auto reader = OpenTelemetry();
  ASSERT_TRUE(WaitUntil([&] { return server_->StreamClientCount() == 2; }, 10s));
  const auto start = std::chrono::steady_clock::now();
  std::size_t sent = 0;
  EXPECT_TRUE(WaitUntil(
      [&] {
        server_->BroadcastData(R"({"small":true})");
        EXPECT_TRUE(reader->ReadUntilCount(R"({"small":true})", ++sent, 5s));
        return server_->StreamClientCount() == 1;
      },
      30s, 100ms));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 15s);
  EXPECT_EQ(server_->StreamClientCount(), 1u) << "the reading client stays";
  char byte = 0;
  EXPECT_EQ(never_reads.Receive(&byte, 1, std::chrono::steady_clock::now() + 5s, &error), 1);  // its opening...
  std::string rest(1 << 20, '\0');
  long got = 0;
  while ((got = never_reads.Receive(rest.data(), rest.size(), std::chrono::steady_clock::now() + 5s, &error)) > 0) {
  }
  EXPECT_EQ(got, 0) << "... then the server's close";
}

// A client that reads a little now and then never drains what is sent to
// it: it is closed after the drain limit, however long the kernel's buffers
// would have taken to fill, while a client that reads everything stays.
TEST_F(SseChannelsTest, AClientThatCannotKeepUpIsClosedHoweverLittleItReads) {
  service::HttpServerOptions options;
  options.stream_drain_limit = 1000ms;
  StartServer(options);
  CompleteFirstRun();
  int error = 0;
  auto trickling = platform::TcpConnection::ConnectLoopback(static_cast<std::uint16_t>(port_), &error);
  ASSERT_EQ(
      trickling.SendAll("GET /api/stream HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", std::chrono::steady_clock::now() + 5s),
      0);
  auto reader = OpenTelemetry();
  ASSERT_TRUE(WaitUntil([&] { return server_->StreamClientCount() == 2; }, 10s));
  std::atomic<bool> stop{false};
  std::thread trickle([&] {
    // One byte every 100 ms: the stimulus, not a wait on the server.
    char byte = 0;
    int receive_error = 0;
    while (!stop.load()) {
      if (trickling.Receive(&byte, 1, std::chrono::steady_clock::now() + 5s, &receive_error) <= 0) return;
      std::this_thread::sleep_for(100ms);
    }
  });
  const std::string frame = R"({"pad":")" + std::string(400, 'p') + R"("})";
  const auto start = std::chrono::steady_clock::now();
  std::size_t sent = 0;
  const bool ended = WaitUntil(
      [&] {
        server_->BroadcastData(frame);
        EXPECT_TRUE(reader->ReadUntilCount(frame, ++sent, 5s));
        return server_->StreamClientCount() == 1;
      },
      30s, 50ms);
  stop = true;
  trickle.join();
  EXPECT_TRUE(ended) << "the trickling client was not closed";
  EXPECT_LT(std::chrono::steady_clock::now() - start, 15s);
  StreamReader rest(std::move(trickling));
  EXPECT_TRUE(rest.ReadToClose(10s)) << "the server ended the trickling client's connection";
  server_->BroadcastData(R"({"after":1})");
  EXPECT_TRUE(reader->ReadUntil("data: {\"after\":1}\n\n")) << "the reading client stays";
}

// A client that closes its stream gives its slot back within a look or two,
// without waiting for a frame or a heartbeat to fail on it.
TEST_F(SseChannelsTest, AClosedClientGivesItsSlotBackWithoutASend) {
  StartStreams();
  auto telemetry = OpenTelemetry();
  auto events = OpenEventClient();
  ASSERT_EQ(server_->StreamClientCount(), 2u);
  telemetry.reset();
  events.reset();
  EXPECT_TRUE(WaitUntil([&] { return server_->StreamClientCount() == 0; }, 10s));
}

// Every slot held by one account's streams: another account's newcomer, on
// either channel, takes the oldest of them; the account holding the most is
// refused its next one, so neither can shut the other out.
TEST_F(SseChannelsTest, OneAccountsStreamsNeverShutAnotherAccountOut) {
  constexpr std::uint32_t kNobody = 65534;
  service::HttpServerOptions options;
  options.max_streams = 3;
  StartServer(options);
  CompleteFirstRun();
  std::vector<std::unique_ptr<StreamReader>> nobody;
  for (int i = 0; i < 3; ++i) nobody.push_back(OpenTelemetryAs(kNobody));
  ASSERT_EQ(server_->StreamClientCount(), 3u);
  auto refused = RequestStream(kNobody, "/api/stream");
  EXPECT_TRUE(refused->ReadToClose(10s));
  EXPECT_EQ(ParseAnswer(refused->Text()).status, 503) << refused->Text();

  // Root's telemetry stream: served, and nobody's oldest stream ends.
  auto telemetry = RequestStream(0, "/api/stream");
  EXPECT_TRUE(telemetry->ReadUntil("data: {\"type\":\"connected\"}\n\n")) << telemetry->Text();
  EXPECT_TRUE(nobody[0]->ReadToClose(10s));
  // Root's update events: the first event comes, and nobody's next oldest ends.
  auto events = RequestStream(0, "/api/update/events");
  EXPECT_TRUE(events->ReadUntil("event: snapshot")) << events->Text();
  EXPECT_TRUE(nobody[1]->ReadToClose(10s));
  // Root now holds the most: its own next stream is refused, nobody's third stays.
  auto third = RequestStream(0, "/api/stream");
  EXPECT_TRUE(third->ReadToClose(10s));
  EXPECT_EQ(ParseAnswer(third->Text()).status, 503) << third->Text();
  server_->BroadcastTelemetry(R"({"n":1})");
  EXPECT_TRUE(nobody[2]->ReadUntil("data: {\"n\":1}\n\n"));
  EXPECT_TRUE(telemetry->ReadUntil("data: {\"n\":1}\n\n"));
}

TEST_F(SseChannelsTest, ThreeSendersToOneClientDeliverOnlyWholeFrames) {
  StartStreams();
  auto reader = OpenTelemetry();
  std::atomic<bool> go{false};
  std::vector<std::thread> senders;
  for (int t = 0; t < 3; ++t) {
    senders.emplace_back([&, t] {
      while (!go.load()) std::this_thread::yield();
      const std::string pad(8000 + 1000 * t, static_cast<char>('a' + t));
      for (int i = 0; i < 50; ++i) {
        const std::string json = "{\"t\":" + std::to_string(t) + ",\"pad\":\"" + pad + "\"}";
        if (t == 2) {
          server_->BroadcastEvent("x", json);  // no event client: nothing
          server_->BroadcastData(json);
        } else {
          server_->BroadcastTelemetry(json);
        }
      }
    });
  }
  go = true;
  for (auto& s : senders) s.join();
  server_->BroadcastTelemetry(R"({"end":true})");
  ASSERT_TRUE(reader->ReadUntil("data: {\"end\":true}\n\n", 30s));
  std::string rest = reader->Text().substr(kOpening.size());
  std::size_t frames = 0;
  while (!rest.empty()) {
    const std::size_t end = rest.find("\n\n");
    ASSERT_NE(end, std::string::npos) << rest.substr(0, 200);
    const std::string frame = rest.substr(0, end);
    rest.erase(0, end + 2);
    ASSERT_EQ(frame.rfind("data: ", 0), 0u) << frame.substr(0, 200);
    Json::Value value;
    Json::CharReaderBuilder builder;
    std::string errors;
    const std::unique_ptr<Json::CharReader> json(builder.newCharReader());
    const std::string body = frame.substr(6);
    ASSERT_TRUE(json->parse(body.data(), body.data() + body.size(), &value, &errors)) << body.substr(0, 200);
    if (value.isMember("pad")) {
      const int t = value["t"].asInt();
      EXPECT_EQ(value["pad"].asString(), std::string(8000 + 1000 * t, static_cast<char>('a' + t)));
    }
    ++frames;
  }
  EXPECT_GE(frames, 1u);
}

TEST_F(SseChannelsTest, StopWithOpenStreamsReturnsAtOnceAndClosesThem) {
  StartStreams();
  std::vector<std::unique_ptr<StreamReader>> readers;
  for (int i = 0; i < 4; ++i) readers.push_back(OpenTelemetry());
  readers.push_back(OpenEventClient());
  server_->BroadcastTelemetry(R"({"n":1})");
  const auto started = std::chrono::steady_clock::now();
  server_->Stop();
  EXPECT_LT(std::chrono::steady_clock::now() - started, 1s);
  for (auto& reader : readers) EXPECT_TRUE(reader->ReadToClose(10s));
  EXPECT_EQ(server_->StreamClientCount(), 0u);
  // Broadcasts after the stop send nothing and keep nothing.
  server_->BroadcastTelemetry(R"({"n":2})");
  ASSERT_TRUE(server_->Start(0, ui_.string()));
  port_ = server_->GetListeningPort();
  auto fresh = OpenTelemetry();
  server_->BroadcastData(R"({"probe":1})");
  EXPECT_TRUE(fresh->ReadUntil("data: {\"probe\":1}\n\n"));
  EXPECT_EQ(fresh->Text(), std::string(kOpening) + "data: {\"probe\":1}\n\n");
}

}  // namespace
}  // namespace vantorix::testing
