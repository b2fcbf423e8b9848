// The HTTP port search and the bridge the host wires to the HTTP server.

#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <json/json.h>

#include "Bridge/browser/grpc-server/grpc_bridge.h"
#include "Bridge/browser/grpc-server/grpc_server.h"
#include "Bridge/browser/grpc-server/grpc_server_wrapper.h"
#include "Core/service-engine/grpc_server_holder.h"
#include "Core/service-engine/http_bridge_wiring.h"
#include "Core/service-engine/http_port_search.h"
#include "Core/shared-utils/logger.h"
#include "support/parse_json.h"
#include "support/test_roots.h"

namespace {

using vantorix::testing::ParseJson;

using vantorix::service::GrpcBridge;

// The range is 8123 to 8140. The configured port is tried first even when it lies outside; after
// that the search starts at 8123, not at the next port up, so a taken 8140 leads to 8123.
TEST(HttpPortSearchTest, TheConfiguredPortComesFirstThenTheWholeRangeOnce) {
  struct Case {
    int configured;
    std::set<int> taken;
    std::optional<int> chosen;
    std::vector<int> first_tries;
    std::size_t tries;
  } cases[] = {
      {8123, {}, 8123, {8123}, 1}, {8123, {8123}, 8124, {8123, 8124}, 2}, {8140, {8140}, 8123, {8140, 8123}, 2},
      {8130, {}, 8130, {8130}, 1}, {9000, {9000}, 8123, {9000, 8123}, 2}, {2000, {2000}, 8123, {2000, 8123}, 2},
      {2000, {}, 2000, {2000}, 1},
  };
  for (const Case& c : cases) {
    std::vector<int> tried;
    // The probe returns true for a usable port, and the search must stop there. The recorded list
    // shows both the order and that no port was tried after the chosen one.
    const auto chosen = Vantorix::SearchHttpPort(c.configured, [&](int port) {
      tried.push_back(port);
      return c.taken.count(port) == 0;
    });
    EXPECT_EQ(chosen, c.chosen) << c.configured;
    EXPECT_EQ(tried, c.first_tries) << c.configured;
  }
  // Nothing free: every port once, the configured one first.
  for (int configured : {8130, 2000}) {
    std::vector<int> tried;
    EXPECT_FALSE(Vantorix::SearchHttpPort(configured, [&](int port) {
      tried.push_back(port);
      return false;
    }));
    std::set<int> distinct(tried.begin(), tried.end());
    // Equal sizes mean that no port was tried twice.
    EXPECT_EQ(distinct.size(), tried.size());
    EXPECT_EQ(tried.front(), configured);
    for (int port = 8123; port <= 8140; ++port) EXPECT_EQ(distinct.count(port), 1u) << port;
    EXPECT_EQ(tried.size(), configured == 2000 ? 19u : 18u);
  }
}

class HttpBridgeTest : public ::testing::Test {
 protected:
  // Runs once before the first test of the suite and turns off both log outputs for all of them.
  static void SetUpTestSuite() {
    Vantorix::SetConsoleEnabled(false);
    Vantorix::SetFileLoggingEnabled(false);
  }
  // The held server is global state, so it is taken out after each test, or the next one would
  // start with it. Dropping the returned pointer gives up the holder's share.
  void TearDown() override { (void)Vantorix::TakeGrpcServer(); }
  vantorix::testing::TestRoots roots_;
};

// The bridge looks up the held server at each call instead of keeping it. The same bridge object
// therefore changes its answers once the server is taken out of the holder.
TEST_F(HttpBridgeTest, TheWiredBridgeAnswersFromTheHeldServerAndFromNothingOnceReleased) {
  // The server is built around a null service, so the answers below are those given with no
  // monitor behind them.
  Vantorix::StoreGrpcServer(std::make_shared<vantorix::service::GrpcServer>(
      std::unique_ptr<vantorix::service::HardwareMonitorServiceImpl>{}));
  const std::unique_ptr<GrpcBridge> bridge = Vantorix::BuildHttpBridge(true);
  // Both calls must give the same text, so a change to one has to be made to the other.
  EXPECT_EQ(bridge->GetCHEv2PipelineJson(), bridge->GetCHEStatisticsJson());
  EXPECT_EQ(bridge->GetNetworkTelemetryJson(), "{}");
  // A process list without entries still lists its fields.
  const Json::Value cpu = ParseJson(bridge->GetCpuProcessesJson(0));
  EXPECT_TRUE(cpu["processes"].isArray());
  EXPECT_EQ(cpu["timestampMs"].asString(), "0");
  const Json::Value caps = ParseJson(bridge->GetSystemStatusJson());
  EXPECT_EQ(caps.getMemberNames().size(), 7u);
  EXPECT_TRUE(caps["adminRights"].isBool());
  EXPECT_EQ(bridge->RefreshDisks(), R"({"status":"success", "message":"Disk data refreshed with baseline reset"})");
  // A bridge wired to a server still has no process verifier; that one is not set by the wiring.
  EXPECT_EQ(bridge->VerifyProcess("a", "/b"), R"({"error":"Process verifier not set"})");
  const Json::Value health = ParseJson(bridge->GetHealthPredictionsJson());
  EXPECT_TRUE(health["systemHealth"].isString()) << bridge->GetHealthPredictionsJson();
  EXPECT_TRUE(health["predictions"].isArray());
  EXPECT_TRUE(health["componentNames"].isObject());

  // The view's message keeps the name as sent, escaped; only the four list
  // views carry a list, compared with case.
  const Json::Value quoted = ParseJson(bridge->SetActiveView("cpu\"x"));
  EXPECT_EQ(quoted["message"].asString(), "View set to cpu\"x");
  // Reading a key that is absent from a const Json::Value gives null, so this holds both for a
  // missing list and for a null one.
  EXPECT_TRUE(quoted["processes"].isNull());
  const Json::Value cpu_view = ParseJson(bridge->SetActiveView("cpu"));
  EXPECT_TRUE(cpu_view["success"].asBool());
  EXPECT_TRUE(cpu_view["processes"]["processes"].isArray());
  // The case differs from the list view's name, so the view is answered without a list.
  EXPECT_TRUE(ParseJson(bridge->SetActiveView("CPU"))["processes"].isNull());
  EXPECT_TRUE(ParseJson(bridge->SetActiveView("disk"))["processes"].isNull());

  (void)Vantorix::TakeGrpcServer();
  // The error text differs from the "gRPC server unavailable" of a bridge built without a server,
  // so the two situations can be told apart.
  EXPECT_EQ(bridge->GetSensorsJson(), R"({"error":"gRPC server not available"})");
  EXPECT_EQ(bridge->GetCpuProcessesJson(5), R"({"error":"gRPC server not available"})");
  EXPECT_EQ(bridge->SetActiveView("cpu"), R"({"error":"gRPC server not available"})");
  EXPECT_EQ(bridge->RefreshDisks(), R"({"error":"gRPC server not available"})");
  EXPECT_EQ(bridge->GetHealthPredictionsJson(), R"({"error":"gRPC server not available"})");
}

// With false, the data getters get fixed error answers. The disk refresh and the process check
// instead give the same texts as a bridge on which nothing was set.
TEST_F(HttpBridgeTest, WithoutAServerTheFixedUnavailableAnswersAreInstalled) {
  const std::unique_ptr<GrpcBridge> bridge = Vantorix::BuildHttpBridge(false);
  const Json::Value sensors = ParseJson(bridge->GetSensorsJson());
  EXPECT_EQ(sensors["error"].asString(), "gRPC server unavailable");
  EXPECT_EQ(ParseJson(bridge->GetCHEStatisticsJson())["error"].asString(), "gRPC server unavailable");
  EXPECT_EQ(ParseJson(bridge->GetHealthPredictionsJson())["error"].asString(), "gRPC server unavailable");
  EXPECT_EQ(ParseJson(bridge->GetNetworkProcessesJson(3))["message"].asString(),
            "Process monitoring requires the gRPC server to be running.");
  EXPECT_EQ(bridge->RefreshDisks(), R"({"status":"Disk refresh not available"})");
  EXPECT_EQ(bridge->SetActiveView("cpu"), R"({"error":"Active view setter not available"})");
  EXPECT_EQ(bridge->VerifyProcess("a", "b"), R"({"error":"Process verifier not set"})");
}

// Each slot holds one callback and has its own text for when it is empty. Setting it again
// replaces the callback, and setting nullptr empties the slot, so the first text comes back.
TEST(GrpcBridgeTest, AFreshBridgeAnswersItsFixedTextsAndTheLastRetrieverWins) {
  const std::unique_ptr<GrpcBridge> bridge = vantorix::service::GrpcBridgeImpl::Create();
  EXPECT_EQ(bridge->GetSensorsJson(), R"({"error":"Sensors retriever not set"})");
  EXPECT_EQ(bridge->GetCHEv2FeedbackJson(), R"({"error":"CHE v2 feedback retriever not set"})");
  EXPECT_EQ(bridge->RefreshDisks(), R"({"status":"Disk refresh not available"})");
  EXPECT_EQ(bridge->GetHealthPredictionsJson(), R"({"error":"Health predictions retriever not set"})");
  bridge->SetSensorsRetriever([] { return std::string("first"); });
  bridge->SetSensorsRetriever([] { return std::string("second"); });
  EXPECT_EQ(bridge->GetSensorsJson(), "second");
  bridge->SetSensorsRetriever(nullptr);
  EXPECT_EQ(bridge->GetSensorsJson(), R"({"error":"Sensors retriever not set"})");
  // Starts at 1 so that the 0 expected at the end can only come from the call. It shows that a
  // limit of 0 reaches the retriever unchanged and isn't replaced by a default.
  std::uint32_t seen = 1;
  bridge->SetCpuProcessesRetriever([&](std::uint32_t limit) {
    seen = limit;
    return std::string("{}");
  });
  (void)bridge->GetCpuProcessesJson(0);
  EXPECT_EQ(seen, 0u);
}

}  // namespace
