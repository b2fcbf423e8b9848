// The live-data, network, version, view and system routes over a bridge of
// test retrievers, through real HTTP requests.

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include <json/json.h>

#include "Bridge/browser/grpc-server/grpc_bridge.h"
#include "Bridge/browser/http-server/route_limit.h"
#include "Platform/registry.h"
#include "http-server/http_server_fixture.h"
#include "support/parse_json.h"

namespace vantorix::testing {
namespace {

// Drives the live-data routes end to end: a real server answers HTTP requests from a bridge whose
// retrievers are the tests' own callbacks. A test sets its callbacks, calls Wire() to hand the
// bridge to the server, then checks the answers; until Wire() the live routes answer 503. The
// callbacks run on the server's threads, so what they share with the test body is guarded by a
// mutex or is atomic. The limit parser is checked on its own, without a server.
class LiveRoutesTest : public HttpServerTest {
 protected:
  // The bridge is made but not handed over here, so a test can begin without one and set its
  // callbacks before requests reach them.
  void SetUp() override {
    HttpServerTest::SetUp();
    bridge_ = service::GrpcBridgeImpl::Create();
    StartServer();
    CompleteFirstRun();
  }
  void TearDown() override {
    server_.reset();  // before the bridge it points at
    bridge_.reset();
    HttpServerTest::TearDown();
  }
  void Wire() { server_->SetGrpcBridge(bridge_.get()); }

  // As a member of the derived class this would be destroyed before the inherited server_, which
  // holds a plain pointer to it; TearDown therefore releases both by hand.
  std::unique_ptr<service::GrpcBridge> bridge_;
};

TEST(RouteLimitTest, TheLimitIsReadByExactNameWithTheStandardIntegerRules) {
  struct Case {
    const char* target;
    // 10 when no parameter is named exactly limit. Otherwise the leading number counts: a sign is
    // allowed, text after the digits is ignored, and zero and negative values are not clamped.
    int limit;
  } cases[] = {
      {"/api/processes/cpu", 10},
      {"/api/processes/cpu?limit=5", 5},
      {"/api/processes/cpu?view=x&limit=3&y=1", 3},
      {"/api/processes/cpu?xlimit=7", 10},
      {"/api/processes/cpu?xlimit=7&limit=2", 2},
      {"/api/processes/cpu?limit=4&limit=9", 4},
      {"/api/processes/cpu?limit=5abc", 5},
      {"/api/processes/cpu?limit=+5", 5},
      {"/api/processes/cpu?limit=0", 0},
      {"/api/processes/cpu?limit=-1", -1},
      {"/api/processes/cpu?limit=2147483647", 2147483647},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(service::ParseLimitParameter(c.target), c.limit) << c.target;
  }
}

TEST_F(LiveRoutesTest, TheEightRoutesPassTheRetrieversTextAndTheLimitThrough) {
  std::mutex mutex;
  std::vector<std::uint32_t> limits;
  auto list = [&](const char* name) {
    // name is copied because the parameter is gone once list returns, before the server calls the
    // retriever; the mutex and the vector belong to the test body.
    return [&, name](std::uint32_t limit) {
      std::lock_guard lock(mutex);
      limits.push_back(limit);
      return std::string("{\"list\":\"") + name + "\"}";
    };
  };
  bridge_->SetCpuProcessesRetriever(list("cpu"));
  bridge_->SetMemoryProcessesRetriever(list("memory"));
  bridge_->SetGpuProcessesRetriever(list("gpu"));
  bridge_->SetDiskProcessesRetriever(list("disk"));
  bridge_->SetNetworkProcessesRetriever(list("network"));
  bridge_->SetProcessesRetriever([] { return std::string(R"({"all":1})"); });
  bridge_->SetSensorsRetriever([] { return std::string(R"({"sensors":1})"); });
  bridge_->SetTelemetryRetriever([] { return std::string(R"({"dataSources":{}})"); });
  Wire();

  struct Case {
    const char* path;
    const char* body;
  } cases[] = {
      {"/api/processes/cpu?limit=0", R"({"list":"cpu"})"},
      {"/api/processes/memory", R"({"list":"memory"})"},
      {"/api/processes/gpu?view=x&limit=3&y=1", R"({"list":"gpu"})"},
      {"/api/processes/disk?xlimit=7", R"({"list":"disk"})"},
      {"/api/processes/network?limit=-1", R"({"list":"network"})"},
      {"/api/processes", R"({"all":1})"},
      {"/api/sensors", R"({"sensors":1})"},
      {"/api/telemetry", R"({"dataSources":{}})"},
  };
  for (const Case& c : cases) {
    const HttpAnswer answer = Get(c.path);
    EXPECT_EQ(answer.status, 200) << c.path;
    EXPECT_EQ(answer.body, c.body) << c.path;
    EXPECT_NE(answer.head.find("Content-Type: application/json"), std::string::npos);
  }
  std::lock_guard lock(mutex);  // the handlers wrote on the server's threads
  // Only the five list routes take a limit. The two without one of that name get the default 10,
  // and -1 becomes 4294967295 when converted to the retriever's unsigned 32-bit argument.
  EXPECT_EQ(limits, (std::vector<std::uint32_t>{0, 10, 3, 10, 4294967295u}));
}

TEST_F(LiveRoutesTest, WithoutABridgeEveryLiveRouteAnswers503) {
  for (const char* path :
       {"/api/processes/cpu?limit=abc", "/api/processes/memory", "/api/processes/gpu", "/api/processes/disk",
        "/api/processes/network", "/api/processes", "/api/sensors", "/api/telemetry", "/api/network",
        "/api/network/inventory", "/api/network/stats", "/api/system-status"}) {
    // The fixture's bridge exists but Wire() was not called. The first path has a limit that would
    // fail to parse and still gives 503, so the missing bridge takes precedence over a bad limit.
    const HttpAnswer answer = Get(path);
    EXPECT_EQ(answer.status, 503) << path;
    EXPECT_EQ(answer.body, R"({"error":"Service not available"})") << path;
  }
}

TEST_F(LiveRoutesTest, BadLimitsEmptyTextsAndFailuresAnswer500WithValidJson) {
  bridge_->SetCpuProcessesRetriever([](std::uint32_t) { return std::string(); });
  // The quote, backslash and newline would break the JSON if the message were pasted in unescaped;
  // parsing the answer below has to give back the same text.
  bridge_->SetSensorsRetriever([]() -> std::string { throw std::runtime_error("bus \"3\"\\ down\n"); });
  bridge_->SetTelemetryRetriever([] { return std::string(); });
  Wire();
  struct Case {
    const char* path;
    const char* error;
  } cases[] = {
      {"/api/processes/cpu?limit=", "invalid stoi argument"},
      {"/api/processes/cpu?limit=abc", "invalid stoi argument"},
      {"/api/processes/cpu?limit=%35", "invalid stoi argument"},
      {"/api/processes/cpu?limit=99999999999", "stoi argument out of range"},
      {"/api/processes/cpu", "Failed to get CPU process data"},
      {"/api/sensors", "bus \"3\"\\ down\n"},
      {"/api/telemetry", "Failed to get telemetry data"},
  };
  // limit=%35 is an encoded 5, yet it fails: the limit is read without decoding. The row without a
  // limit gets 10 and fails only because its retriever returns an empty text.
  for (const Case& c : cases) {
    const HttpAnswer answer = Get(c.path);
    EXPECT_EQ(answer.status, 500) << c.path;
    EXPECT_EQ(ParseJson(answer.body)["error"].asString(), c.error) << c.path;
  }
  // An error object of the bridge itself is a normal answer.
  const HttpAnswer unset = Get("/api/processes/gpu");
  // The GPU retriever was left unset. The bridge's error text is not empty, and the route passes
  // it on as it stands, hence 200.
  EXPECT_EQ(unset.status, 200);
  EXPECT_EQ(unset.body, R"({"error":"GPU processes retriever not set"})");
}

TEST_F(LiveRoutesTest, NetworkRoutesSwitchToTheNetworkViewAndShareOneText) {
  // The counters outlive the test body, as the bridge holding the callbacks
  // does: the server's workers answer on their own threads until TearDown.
  auto switches = std::make_shared<std::atomic<int>>(0);
  // Throws after counting: the view switch is a side effect here, and its failure must not spoil
  // the network answer.
  bridge_->SetActiveViewSetter([switches](const std::string& view) -> std::string {
    if (view == "network") ++*switches;
    throw std::runtime_error("ignored");
  });
  // What the retriever does next; the bridge is not changed once wired.
  auto mode = std::make_shared<std::atomic<int>>(0);
  bridge_->SetNetworkTelemetryRetriever([mode]() -> std::string {
    if (*mode == 1) return std::string();
    if (*mode == 2) throw std::runtime_error("a \"b\"");
    return R"({"adapters":[]})";
  });
  Wire();
  for (const char* path : {"/api/network", "/api/network/inventory", "/api/network/stats", "/api/network?x=1"}) {
    const HttpAnswer answer = Get(path);
    EXPECT_EQ(answer.status, 200) << path;
    EXPECT_EQ(answer.body, R"({"adapters":[]})") << path;
  }
  EXPECT_EQ(switches->load(), 4);
  // With a trailing slash the path is no longer the route, and the index page is served instead.
  EXPECT_EQ(Get("/api/network/").body, Fixture("index.html"));

  *mode = 1;
  EXPECT_EQ(Get("/api/network/stats").body, R"({"error":"Failed to get network stats"})");
  *mode = 2;
  const HttpAnswer failed = Get("/api/network/inventory");
  EXPECT_EQ(failed.status, 500);
  EXPECT_EQ(ParseJson(failed.body)["error"].asString(), "a \"b\"");
}

TEST_F(LiveRoutesTest, AViewPostedBeforeTheBridgeIsQueuedAndLaterOnesReachTheBridge) {
  const HttpAnswer missing = Curl(port_, "/api/set-view", {"-d", R"({"other":"cpu"})"});
  EXPECT_EQ(missing.status, 400);
  EXPECT_EQ(missing.body, R"({"error":"Missing view"})");

  const HttpAnswer queued = Curl(port_, "/api/set-view", {"-d", R"({"view":"network"})"});
  EXPECT_EQ(queued.status, 200);
  EXPECT_EQ(queued.body, R"({"success":true,"queued":true})");
  // The server keeps the view itself, so it is known although no bridge has received it.
  EXPECT_EQ(server_->GetActiveView(), "network");

  std::mutex mutex;
  std::string seen;
  std::atomic<bool> fail{false};
  bridge_->SetActiveViewSetter([&](const std::string& view) -> std::string {
    if (fail) throw std::runtime_error("no \"view\"");
    std::lock_guard lock(mutex);
    seen = view;
    return R"({"success":true})";
  });
  Wire();
  const HttpAnswer set = Curl(port_, "/api/set-view", {"-d", R"({"view":"CPU\"x"})"});
  EXPECT_EQ(set.status, 200);
  EXPECT_EQ(set.body, R"({"success":true})");
  {
    std::lock_guard lock(mutex);  // written on the server's thread
    EXPECT_EQ(seen, "CPU\"x");
  }
  EXPECT_EQ(server_->GetActiveView(), "CPU\"x");

  fail = true;
  const HttpAnswer failed = Curl(port_, "/api/set-view", {"-d", R"({"view":"gpu"})"});
  // Here a throwing setter does reach the client as 500, unlike on the network routes, where its
  // exception is dropped.
  EXPECT_EQ(failed.status, 500);
  EXPECT_EQ(ParseJson(failed.body)["error"].asString(), "no \"view\"");
}

TEST_F(LiveRoutesTest, SystemStatusPassesTheCapabilitiesThrough) {
  // Changes what the retriever returns without touching the bridge again after Wire(); atomic
  // because the server's threads read it.
  std::atomic<bool> empty_text{false};
  bridge_->SetSystemStatusRetriever(
      [&] { return empty_text ? std::string() : std::string(R"({"adminRights":false})"); });
  Wire();
  EXPECT_EQ(Get("/api/system-status").body, R"({"adminRights":false})");
  empty_text = true;
  const HttpAnswer empty = Get("/api/system-status");
  EXPECT_EQ(empty.status, 500);
  EXPECT_EQ(empty.body, R"({"error":"Failed to get system status"})");
}

TEST_F(LiveRoutesTest, TheVersionIsTheBuildsCutToThreePartsWithTheRecordedUpdateTime) {
  std::string expected = VANTORIX_VERSION;
  if (std::count(expected.begin(), expected.end(), '.') > 2) expected.erase(expected.rfind('.'));
  Json::Value plain = ParseJson(Get("/api/app/version").body);
  EXPECT_EQ(plain["version"].asString(), expected);
  // Has to be checked before the value is written below: with no UpdatedAt recorded the member is
  // left out, not sent empty.
  EXPECT_FALSE(plain.isMember("updatedAt"));

  platform::RegistryKey key;
  ASSERT_EQ(platform::RegistryKey::Create("SOFTWARE\\Vantorix", &key), 0);
  ASSERT_EQ(key.SetString("UpdatedAt", "2026-12-01 \"10:00\"\\"), 0);
  // The server is not restarted, so the time is looked up after start-up; its quotes and final
  // backslash have to survive the JSON.
  const HttpAnswer answer = Get("/api/app/version");
  EXPECT_EQ(answer.status, 200);
  Json::Value stamped = ParseJson(answer.body);
  EXPECT_EQ(stamped["version"].asString(), expected);
  EXPECT_EQ(stamped["updatedAt"].asString(), "2026-12-01 \"10:00\"\\");
}

TEST_F(LiveRoutesTest, HealthAnswersOkWithAndWithoutABridge) {
  // No Wire() yet: unlike the live routes, health does not depend on the bridge.
  EXPECT_EQ(Get("/health").body, "ok");
  Wire();
  const HttpAnswer answer = Get("/health");
  EXPECT_EQ(answer.status, 200);
  EXPECT_EQ(answer.body, "ok");
  EXPECT_NE(answer.head.find("Content-Type: text/plain"), std::string::npos);
}

}  // namespace
}  // namespace vantorix::testing
