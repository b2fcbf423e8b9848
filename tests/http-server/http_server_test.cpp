// The server's transport: life cycle, whole-request reads with their limits
// and time-outs, clients that misbehave, the loopback Host and Origin rules,
// the preflight, the busy answer and the bounded stop.

#include "Bridge/browser/http-server/http_server.h"

#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "Core/service-engine/update/update_manager.h"
#include "http-server/http_server_fixture.h"
#include "support/wait_until.h"

namespace vantorix::testing {
namespace {

using namespace std::chrono_literals;
using service::HttpServer;
using service::HttpServerOptions;

std::string FormPost(std::string_view body, std::string_view extra_headers = "") {
  return "POST /first-run HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/x-www-form-urlencoded\r\n" +
         std::string(extra_headers) + "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + std::string(body);
}

TEST_F(HttpServerTest, StartsOnAFreePortStopsTwiceAndFailsOnAPortInUse) {
  StartServer();
  EXPECT_TRUE(server_->IsRunning());
  HttpServer second;
  EXPECT_FALSE(second.Start(port_, ui_.string()));
  EXPECT_FALSE(second.IsRunning());
  EXPECT_EQ(second.GetListeningPort(), 0);
  second.Stop();  // never started: nothing to do
  second.Stop();
  EXPECT_FALSE(server_->Start(0, ui_.string()));  // already running
  EXPECT_EQ(Get("/").status, 200);                // and still serving

  server_->Stop();
  server_->Stop();
  EXPECT_FALSE(server_->IsRunning());
  EXPECT_EQ(server_->GetListeningPort(), 0);
  EXPECT_FALSE(RawClient(port_).Connected());
  // The same object starts again.
  ASSERT_TRUE(server_->Start(0, ui_.string()));
  EXPECT_EQ(Curl(server_->GetListeningPort(), "/").status, 200);
}

TEST_F(HttpServerTest, ABodyThatFollowsItsHeadLaterIsReadWhole) {
  StartServer();
  RawClient client(port_);
  const std::string body = "company_name=Late%20Body&user_full_name=Second+Segment";
  const std::string request = FormPost(body);
  ASSERT_EQ(client.Send(request.substr(0, request.size() - body.size())), 0);
  std::this_thread::sleep_for(200ms);  // the stimulus: the body comes 200 ms after the head
  ASSERT_EQ(client.Send(body), 0);
  const HttpAnswer answer = ParseAnswer(client.ReadToEnd());
  EXPECT_EQ(answer.status, 200) << answer.head;
  EXPECT_EQ(answer.body, R"({"success":true})");
  EXPECT_EQ(StoredNames(), (std::vector<std::string>{"Late Body", "Second Segment"}));
}

TEST_F(HttpServerTest, OversizedAndMalformedRequestsGetTheirStatus) {
  StartServer();
  // curl announces a large body and waits: the refusal comes before it.
  const auto big = dir_.path() / "two-mib.txt";
  std::ofstream(big) << std::string(2 << 20, 'b');
  HttpAnswer curl_413 = Curl(port_, "/first-run", {"--data-binary", "@" + big.string()});
  EXPECT_EQ(curl_413.status, 413);

  // A raw client that sends the whole 2 MiB still reads the answer: the
  // server lingers instead of resetting the connection.
  RawClient raw(port_);
  raw.Send(FormPost(std::string(2 << 20, 'b')));
  const HttpAnswer raw_413 = ParseAnswer(raw.ReadToEnd());
  EXPECT_EQ(raw_413.status, 413);
  EXPECT_EQ(raw_413.body, "Content Too Large");

  const std::string huge_header = "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Pad: " + std::string(17000, 'h') + "\r\n\r\n";
  EXPECT_EQ(RawRequest(port_, huge_header).status, 431);
  EXPECT_EQ(RawRequest(port_, std::string(20000, 'G')).status, 431);  // no head end at all
  EXPECT_EQ(RawRequest(port_, "POST /first-run HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n").status, 501);
  EXPECT_EQ(RawRequest(port_, "GET / HTTP/1.1\r\nNo colon here\r\n\r\n").status, 400);
  EXPECT_EQ(RawRequest(port_, std::string("GET /\0 HTTP/1.1\r\n\r\n", 19)).status, 400);
  EXPECT_EQ(RawRequest(port_, "POST / HTTP/1.1\r\nContent-Length: 12x\r\n\r\n").status, 400);
  // A body cut short by the client's half-close: answered, not waited for.
  RawClient half(port_);
  half.Send("POST /first-run HTTP/1.1\r\nContent-Length: 50\r\n\r\nshort");
  half.ShutdownWrite();
  EXPECT_EQ(ParseAnswer(half.ReadToEnd()).status, 400);
  EXPECT_EQ(Get("/").status, 200);  // and the server goes on
}

// What HTTP/1.1 asks of a request line and of Host, on the wire: no version
// is no request, an unknown method (the case counts) is not implemented, and
// an HTTP/1.1 request names its host; an HTTP/1.0 client may leave it out.
TEST_F(HttpServerTest, RequestLinesWithoutAVersionUnknownMethodsAndMissingHostsAreRefused) {
  StartServer();
  const struct {
    const char* request;
    int status;
  } kCases[] = {
      {"GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", 200},
      {"GET /health HTTP/1.0\r\n\r\n", 200},
      {"GET /health HTTP/1.0\r\nHost: localhost\r\n\r\n", 200},
      {"GET /health\r\n\r\n", 400},
      {"GET /health\r\nHost: 127.0.0.1\r\n\r\n", 400},
      {"GET /health HTTP/1.1\r\n\r\n", 400},
      {"get /health HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", 501},
      {"options / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", 501},
      {"BREW /health HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", 501},
      {"PUT /health HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 0\r\n\r\n", 200},
  };
  for (const auto& c : kCases) {
    const HttpAnswer answer = RawRequest(port_, c.request);
    EXPECT_EQ(answer.status, c.status) << c.request << answer.head;
  }
}

TEST_F(HttpServerTest, ASilentClientIsDroppedAfterTheReceiveTimeOut) {
  HttpServerOptions options;
  options.receive_timeout = 300ms;
  StartServer(options);
  RawClient silent(port_);
  const auto start = std::chrono::steady_clock::now();
  const HttpAnswer answer = ParseAnswer(silent.ReadToEnd(10s));
  const auto waited = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(answer.status, 408);
  EXPECT_TRUE(silent.SawClose());
  EXPECT_GE(waited, 250ms);
  EXPECT_LT(waited, 5s);

  // A client trickling its head is bound by the same deadline.
  RawClient trickle(port_);
  trickle.Send("GET / HTTP/1.1\r\n");
  EXPECT_EQ(ParseAnswer(trickle.ReadToEnd(10s)).status, 408);
  // One that connects and leaves gets nothing and disturbs nothing.
  RawClient(port_).Close();
  EXPECT_EQ(Get("/").status, 200);
}

TEST_F(HttpServerTest, AClientClosingMidAnswerDoesNotEndTheProcess) {
  // The answer's deadline is not what this test is about: 16 MiB to curl on
  // a loaded machine under a sanitizer can take longer than the default 10 s.
  HttpServerOptions options;
  options.send_timeout = std::chrono::minutes(10);
  StartServer(options);
  CompleteFirstRun();
  std::ofstream(ui_ / "big.bin", std::ios::binary) << std::string(16 << 20, 'B');
  for (int i = 0; i < 5; ++i) {
    RawClient client(port_);
    client.Send("GET /big.bin HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
    EXPECT_GE(client.ReadSome(1000).size(), 1000u);
    client.Close();  // SIGPIPE keeps its default action here: a raised one would end the test
  }
  const HttpAnswer whole =
      Curl(port_, "/big.bin", {}, std::chrono::duration_cast<std::chrono::seconds>(options.send_timeout));
  EXPECT_EQ(whole.status, 200);
  EXPECT_EQ(whole.body.size(), 16u << 20);
}

TEST_F(HttpServerTest, OnlyLoopbackHostsAndTheServersOwnOriginAreServed) {
  StartServer();
  const std::string own = "http://127.0.0.1:" + std::to_string(port_);
  EXPECT_EQ(Get("/", {"-H", "Host: evil.example"}).status, 403);
  EXPECT_EQ(Get("/", {"-H", "Host: 127.0.0.1.evil.example:" + std::to_string(port_)}).status, 403);
  EXPECT_EQ(Get("/api/telemetry", {"-H", "Origin: http://evil.example"}).status, 403);
  EXPECT_EQ(Get("/", {"-X", "OPTIONS", "-H", "Origin: http://evil.example"}).status, 403);
  EXPECT_EQ(Get("/", {"-H", "Origin: null"}).status, 403);
  EXPECT_EQ(RawRequest(port_, "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nHost: evil.example\r\n\r\n").status, 400);

  // Loopback names with and without the port.
  for (const std::string& host :
       std::vector<std::string>{"localhost", "localhost:" + std::to_string(port_), "[::1]:1"}) {
    EXPECT_EQ(Get("/", {"-H", "Host: " + host}).status, 200) << host;
  }
  // No Origin (curl, same-origin GET): no CORS header at all.
  const HttpAnswer plain = Get("/api/telemetry");
  EXPECT_FALSE(plain.HasHeader("Access-Control-Allow-Origin"));

  // The server's own origin is named, never '*'.
  const HttpAnswer same = Get("/api/telemetry", {"-H", "Origin: " + own});
  EXPECT_EQ(same.status, 503);
  EXPECT_EQ(same.Header("Access-Control-Allow-Origin"), own);
  EXPECT_EQ(same.head.find('*'), std::string::npos);

  const std::string localhost_origin = "http://localhost:" + std::to_string(port_);
  const HttpAnswer preflight = Get("/api/config", {"-X", "OPTIONS", "-H", "Origin: " + localhost_origin, "-H",
                                                   "Access-Control-Request-Method: POST"});
  EXPECT_EQ(preflight.status, 204);
  EXPECT_EQ(preflight.head.rfind("HTTP/1.1 204 No Content", 0), 0u);
  EXPECT_EQ(preflight.Header("Access-Control-Allow-Origin"), localhost_origin);
  EXPECT_EQ(preflight.Header("Access-Control-Allow-Methods"), "GET, POST, OPTIONS");
  EXPECT_EQ(preflight.Header("Access-Control-Allow-Headers"), "Content-Type");
  EXPECT_EQ(preflight.Header("Access-Control-Max-Age"), "86400");
  EXPECT_EQ(preflight.Header("Content-Length"), "0");
  EXPECT_EQ(preflight.head.find('*'), std::string::npos);
}

TEST_F(HttpServerTest, EveryAnswerCarriesTheFixedHeadersAndAStandardReason) {
  StartServer();
  const HttpAnswer answer = Get("/api/network");
  EXPECT_EQ(answer.head.rfind("HTTP/1.1 403 Forbidden\r\n", 0), 0u);
  EXPECT_EQ(answer.Header("Content-Type"), "application/json");
  EXPECT_EQ(answer.Header("Content-Length"), std::to_string(answer.body.size()));
  EXPECT_EQ(answer.Header("Cache-Control"), "no-store, no-cache, must-revalidate, max-age=0");
  EXPECT_EQ(answer.Header("Pragma"), "no-cache");
  EXPECT_EQ(answer.Header("Expires"), "0");
  EXPECT_EQ(answer.Header("Connection"), "close");
  EXPECT_EQ(Get("/api/telemetry").head.rfind("HTTP/1.1 503 Service Unavailable\r\n", 0), 0u);
}

// A client that has not sent its whole request yet, head or body, holds no
// worker; answers being written do.
TEST_F(HttpServerTest, OnlyAWholeRequestTakesAWorker) {
  HttpServerOptions options;
  options.max_requests = 2;
  StartServer(options);
  CompleteFirstRun();
  ASSERT_TRUE(WaitUntil([&] { return server_->InFlightRequests() == 0; }, 10s));
  // Silent clients, a trickling head, and heads whose bodies come slowly or
  // never: all wait with the intake.
  std::vector<std::unique_ptr<RawClient>> waiting;
  for (int i = 0; i < 8; ++i) waiting.push_back(std::make_unique<RawClient>(port_));
  waiting[0]->Send("GET / HT");
  for (int i = 1; i < 5; ++i) {
    waiting[i]->Send("POST /api/set-view HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 20\r\n\r\n{\"vi");
  }
  ASSERT_TRUE(WaitUntil([&] { return server_->WaitingRequests() == 8; }, 10s));
  EXPECT_EQ(server_->InFlightRequests(), 0u);
  EXPECT_EQ(RawRequest(port_, "GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n").status, 200);
  // A body that arrives in the end is served whole.
  waiting[1]->Send("ew\":\"dashboard\"}");
  const HttpAnswer served = ParseAnswer(waiting[1]->ReadToEnd());
  EXPECT_EQ(served.status, 200) << served.head << served.body;

  // Two answers that their clients do not read hold both workers: the next
  // request is answered at once.
  std::ofstream(ui_ / "big.bin", std::ios::binary) << std::string(16 << 20, 'B');
  ASSERT_TRUE(WaitUntil([&] { return server_->InFlightRequests() == 0; }, 10s));
  RawClient first(port_), second(port_);
  first.Send("GET /big.bin HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
  second.Send("GET /big.bin HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
  ASSERT_TRUE(WaitUntil([&] { return server_->InFlightRequests() == 2; }, 10s));
  const HttpAnswer refused = RawRequest(port_, "GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
  EXPECT_EQ(refused.status, 503);
  EXPECT_EQ(refused.body, R"({"error":"Server busy"})");
  first.Close();
  second.Close();
  EXPECT_TRUE(WaitUntil([&] { return Get("/").status == 200; }, 10s));
}

// The body keeps its limits: it must arrive within the receive time-out of
// the connection's start, however it trickles.
TEST_F(HttpServerTest, ATricklingBodyIsAnsweredLateAtTheReceiveTimeOut) {
  HttpServerOptions options;
  options.receive_timeout = 1s;
  options.max_requests = 1;
  StartServer(options);
  RawClient trickling(port_);
  const auto start = std::chrono::steady_clock::now();
  trickling.Send("POST /api/set-view HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 100\r\n\r\n{");
  std::thread trickle([&trickling] {
    for (int i = 0; i < 40; ++i) {
      if (trickling.Send(" ") != 0) return;
      std::this_thread::sleep_for(50ms);  // the trickle itself, not a wait on the server
    }
  });
  const HttpAnswer late = ParseAnswer(trickling.ReadToEnd());
  const auto waited = std::chrono::steady_clock::now() - start;
  trickle.join();
  EXPECT_EQ(late.status, 408);
  EXPECT_GE(waited, 1s);
  EXPECT_LT(waited, 5s);
  EXPECT_EQ(server_->InFlightRequests(), 0u);
}

TEST_F(HttpServerTest, AHeadLateOrCrowdedOutEndsItsConnection) {
  HttpServerOptions options;
  options.head_timeout = 300ms;
  options.max_waiting_requests = 4;
  StartServer(options);
  // Late: silent, or trickling (each byte does not extend the limit).
  RawClient silent(port_);
  RawClient trickling(port_);
  const auto start = std::chrono::steady_clock::now();
  std::thread trickle([&trickling] {
    for (const char c : std::string("GET / HTTP/1.1\r\n")) {
      if (trickling.Send(std::string(1, c)) != 0) return;
      std::this_thread::sleep_for(50ms);  // the trickle itself, not a wait on the server
    }
  });
  const HttpAnswer late = ParseAnswer(silent.ReadToEnd());
  EXPECT_EQ(late.status, 408);
  EXPECT_GE(std::chrono::steady_clock::now() - start, 300ms);
  EXPECT_EQ(ParseAnswer(trickling.ReadToEnd()).status, 408);
  trickle.join();

  // Crowded out: with four waiting, a fifth closes the one waiting longest,
  // and a fresh request is served all the same.
  options.head_timeout = 60s;
  StartServer(options);
  std::vector<std::unique_ptr<RawClient>> waiting;
  for (int i = 0; i < 4; ++i) waiting.push_back(std::make_unique<RawClient>(port_));
  ASSERT_TRUE(WaitUntil([&] { return server_->WaitingRequests() == 4; }, 10s));
  EXPECT_EQ(RawRequest(port_, "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n").status, 200);
  const std::string cut = waiting[0]->ReadToEnd(250ms);
  EXPECT_TRUE(waiting[0]->SawClose());
  EXPECT_EQ(cut, "");
}

TEST_F(HttpServerTest, StopCutsRequestsInFlightShortAfterItsGrace) {
  HttpServerOptions options;
  options.stop_grace = 200ms;
  StartServer(options);
  CompleteFirstRun();
  // An answer its client does not read holds its worker until the send time-out.
  std::ofstream(ui_ / "big.bin", std::ios::binary) << std::string(16 << 20, 'B');
  ASSERT_TRUE(WaitUntil([&] { return server_->InFlightRequests() == 0; }, 10s));
  RawClient silent(port_);
  silent.Send("GET /big.bin HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
  RawClient headless(port_);  // closed at once: no worker waits on it
  ASSERT_TRUE(WaitUntil([&] { return server_->InFlightRequests() == 1; }, 10s));
  const auto start = std::chrono::steady_clock::now();
  server_->Stop();
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_GE(took, 200ms);
  EXPECT_LT(took, 3s);
  silent.ReadToEnd(5s);
  EXPECT_TRUE(silent.SawClose());
  headless.ReadToEnd(5s);
  EXPECT_TRUE(headless.SawClose());
}

Vantorix::UpdateEvent UpdateRecord(Vantorix::UpdateStage stage, const std::string& message,
                                   const std::string& component, double progress) {
  Vantorix::UpdateEvent event;
  event.stage = stage;
  event.message = message;
  event.componentId = component;
  event.progress = progress;
  event.timestamp = std::chrono::system_clock::time_point(std::chrono::milliseconds(1760688303042));
  return event;
}

TEST_F(HttpServerTest, TheUpdateListenerKeepsTheLatestRecordsWhileTheServerRuns) {
  auto& manager = Vantorix::UpdateManager::GetInstance();
  manager.PublishProgress(UpdateRecord(Vantorix::UpdateStage::checking, "before start", "", 0));
  StartServer();
  EXPECT_TRUE(server_->UpdateEventReplay().empty());
  manager.PublishProgress(UpdateRecord(Vantorix::UpdateStage::downloading, "UI \"one\"\n", "UI", 1.7));
  manager.PublishProgress(UpdateRecord(Vantorix::UpdateStage::applying, "Desktop", "Desktop", -0.2));
  manager.PublishProgress(UpdateRecord(static_cast<Vantorix::UpdateStage>(42), "whole run", "", 0.25));
  manager.PublishProgress(UpdateRecord(Vantorix::UpdateStage::downloading, "UI two", "UI", 0.5));
  const std::vector<std::string> replay = server_->UpdateEventReplay();
  ASSERT_EQ(replay.size(), 4u);
  EXPECT_EQ(replay[0], R"({"stage":"idle","message":"whole run","progress":0.25,"terminal":false,)"
                       R"("timestamp":"2025-10-17T08:05:03.042Z"})");
  const std::string ui_two = R"({"stage":"downloading","message":"UI two","progress":0.5,"terminal":false,)"
                             R"("timestamp":"2025-10-17T08:05:03.042Z","componentId":"UI"})";
  const std::string desktop = R"({"stage":"applying","message":"Desktop","progress":0,"terminal":false,)"
                              R"("timestamp":"2025-10-17T08:05:03.042Z","componentId":"Desktop"})";
  EXPECT_TRUE((replay[1] == ui_two && replay[2] == desktop) || (replay[1] == desktop && replay[2] == ui_two));
  EXPECT_EQ(replay[3], ui_two);  // the most recent comes last

  server_->Stop();
  manager.PublishProgress(UpdateRecord(Vantorix::UpdateStage::failed, "after stop", "", 0));
  const std::vector<std::string> after = server_->UpdateEventReplay();
  ASSERT_EQ(after.size(), 3u);  // the latest of all is cleared; the others stay
  EXPECT_EQ(after[0], replay[0]);
}

TEST_F(HttpServerTest, AnUpdateRecordFitsTheJsonRules) {
  StartServer();
  Vantorix::UpdateManager::GetInstance().PublishProgress(
      UpdateRecord(Vantorix::UpdateStage::completed, "q\"\n\x01\xce\xb1", "", 1.7));
  const std::vector<std::string> replay = server_->UpdateEventReplay();
  ASSERT_FALSE(replay.empty());
  EXPECT_EQ(replay.back(),
            "{\"stage\":\"completed\",\"message\":\"q\\\"\\u000a\\u0001\xce\xb1\",\"progress\":1,\"terminal\":false,"
            "\"timestamp\":\"2025-10-17T08:05:03.042Z\"}");
}

TEST_F(HttpServerTest, EventStreamPlacesAreCapped) {
  HttpServerOptions options;
  options.max_streams = 2;
  StartServer(options);
  auto a = server_->TryReserveStream();
  auto b = server_->TryReserveStream();
  ASSERT_TRUE(a && b);
  EXPECT_FALSE(server_->TryReserveStream());
  a.reset();
  EXPECT_TRUE(server_->TryReserveStream());
}

}  // namespace
}  // namespace vantorix::testing
