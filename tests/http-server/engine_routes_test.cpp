// The decision-record, engine status and engine analysis routes over the
// process-wide engine and a bridge of test retrievers, through curl.

#include <atomic>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <json/json.h>

#include "Bridge/browser/grpc-server/grpc_bridge.h"
#include "Core/che/che_engine.h"
#include "Core/che/event_explanation.h"
#include "Core/shared-utils/clock.h"
#include "http-server/http_server_fixture.h"
#include "support/cpu_proposal.h"
#include "support/parse_json.h"

namespace vantorix::testing {
namespace {

using Vantorix::CHE::CHEEngine;
using Vantorix::CHE::ProposedEvent;

// Keeps the order of the list, so a comparison of the result also checks the order unless both
// sides are sorted first.
std::vector<std::string> Ids(const Json::Value& list) {
  std::vector<std::string> ids;
  for (const Json::Value& record : list) ids.push_back(record["id"].asString());
  return ids;
}

// Each test starts with the first run completed and with a bridge the server does not know until
// Wire is called, so the answers can be checked with and without it. Decision tracks live in the
// process-wide engine and would show up in later tests; the Raise helpers therefore note each
// proposal they submit, and TearDown ends its track.
class EngineRoutesTest : public HttpServerTest {
 protected:
  void SetUp() override {
    HttpServerTest::SetUp();
    bridge_ = service::GrpcBridgeImpl::Create();
    StartServer();
    CompleteFirstRun();
  }
  void TearDown() override {
    // The tracks end, so the engine's manager is left as it was found.
    auto& manager = CHEEngine::GetInstance().DecisionManagerForTesting();
    for (ProposedEvent& event : raised_) {
      // Sent again with a time 10 seconds back and a life of 1 second, the proposal has already
      // run out. WallTicks counts in units of 100 ns, so one second is 10'000'000 ticks.
      event.timestamp = Vantorix::CHE::WallTicks(Vantorix::SystemClock()) - 10LL * 10'000'000;
      event.ttl_s = 1;
      manager.SubmitProposal(event);
    }
    manager.SubmitProposal(ProposedEvent());
    // The server has only a raw pointer to the bridge, so it must be gone before the bridge is
    // freed.
    server_.reset();
    bridge_.reset();
    HttpServerTest::TearDown();
  }
  // Tests set their retrievers before this call, so the server does not read a bridge that is
  // still being filled.
  void Wire() { server_->SetGrpcBridge(bridge_.get()); }

  // Starts from the shared CPU proposal and replaces what the tests tell apart. The component id
  // stays as the helper sets it, GLOBAL in the keys below. The quotes and the line break in the
  // summary and in the second code are there to test JSON escaping.
  static ProposedEvent Proposal(const char* kind, const char* component, const char* metric, double confidence) {
    ProposedEvent event = Vantorix::CHE::testing::CpuLoadProposal(Vantorix::SystemClock(), confidence, 2, metric);
    event.kind = kind;
    event.component_type = component;
    event.summary = "Load \"high\"\nnow";
    event.evidence = "Load 92.5%";
    event.reason_codes = {"cpu_high", "quote\"code"};
    return event;
  }
  // An alarm (one strong proposal) and an early warning (two middling ones).
  std::string RaiseAlarm(ProposedEvent event) {
    auto decision = CHEEngine::GetInstance().DecisionManagerForTesting().SubmitProposal(event);
    EXPECT_EQ(decision.tier, Vantorix::CHE::DecisionTier::alarm);
    // Noted even when the tier check above fails, so that TearDown still ends the track.
    raised_.push_back(event);
    return decision.alert_id;
  }
  std::string RaiseEarlyWarning(ProposedEvent event) {
    auto& manager = CHEEngine::GetInstance().DecisionManagerForTesting();
    // The first decision is ignored: it takes a second proposal on the same track to reach the
    // early warning. With the confidence of 0.6 used below, the pair stays under the alarm tier.
    manager.SubmitProposal(event);
    auto decision = manager.SubmitProposal(event);
    EXPECT_EQ(decision.tier, Vantorix::CHE::DecisionTier::early_warning);
    raised_.push_back(event);
    return decision.alert_id;
  }

  std::unique_ptr<service::GrpcBridge> bridge_;
  std::vector<ProposedEvent> raised_;
};

TEST_F(EngineRoutesTest, DecisionRecordsAreFilteredByExactParameterNamesAndCarryBothLanguages) {
  // Three tracks that differ in component and metric, so they do not merge. The two early warnings
  // have different kinds, which lets the subsystem filter separate them, and the alarm shares its
  // kind with one of them.
  const std::string alarm = RaiseAlarm(Proposal("che_anomaly", "CPU", "cpu_usage", 0.8));
  const std::string warning = RaiseEarlyWarning(Proposal("bottleneck", "Memory", "usage_percent", 0.6));
  const std::string other = RaiseEarlyWarning(Proposal("che_anomaly", "GPU", "gpu_usage", 0.6));

  const HttpAnswer answer = Get("/api/che/decision-records?tier=alarm");
  ASSERT_EQ(answer.status, 200) << answer.body;
  EXPECT_EQ(answer.Header("Content-Type"), "application/json");
  const Json::Value alarms_only = ParseJson(answer.body);
  EXPECT_TRUE(alarms_only["pipelineEnabled"].asBool());
  EXPECT_EQ(alarms_only["earlyWarnings"].size(), 0u);
  // Exactly one alarm is expected, which holds only if earlier tests have left no live track in
  // the engine.
  ASSERT_EQ(Ids(alarms_only["alarms"]), std::vector<std::string>{alarm});
  const Json::Value& a = alarms_only["alarms"][0];
  EXPECT_EQ(a["tier"].asString(), "alarm");
  EXPECT_EQ(a["summary"].asString(), "Load \"high\"\nnow");
  EXPECT_EQ(a["reasonCodes"][1].asString(), "quote\"code");
  // The key is component type, component id and metric, joined by colons.
  EXPECT_EQ(a["proposalKey"].asString(), "CPU:GLOBAL:cpu_usage");
  EXPECT_EQ(a["metricUnits"].asString(), "%");
  EXPECT_DOUBLE_EQ(a["metricValue"].asDouble(), 92.5);
  EXPECT_DOUBLE_EQ(a["referenceValue"].asDouble(), 85);
  EXPECT_EQ(a["proposedSeverity"].asInt(), 2);
  // raised_[0] is the alarm, since it was raised first. Dividing 100 ns ticks by 10'000 gives
  // milliseconds.
  EXPECT_EQ(a["lastUpdatedMs"].asInt64(), raised_[0].timestamp / 10'000);
  // Both texts, Greek intact, exactly as the explanation builders give them.
  Vantorix::CHE::ExplanationContext context;
  // The expected texts come from the same builders as the route uses, so this context has to
  // repeat the proposal's figures. The process name is asked of the engine, because it depends on
  // the machine at that moment.
  context.component_type = "CPU";
  context.metric_name = "cpu_usage";
  context.units = "%";
  context.value = 92.5;
  context.reference = 85;
  context.cause_process = CHEEngine::GetInstance().GetTopProcessName();
  context.source = "CHE";
  const std::vector<std::string> codes = {"cpu_high", "quote\"code"};
  EXPECT_EQ(a["description"].asString(), Vantorix::CHE::BuildExplanation(context, "Load 92.5%", codes));
  EXPECT_EQ(a["recommendedAction"].asString(), Vantorix::CHE::BuildRecommendedAction(context, codes));
  // "EL: " introduces the Greek half of the text.
  EXPECT_NE(a["recommendedAction"].asString().find("EL: "), std::string::npos);
  const std::vector<std::string> members = a.getMemberNames();
  // Two more members than in the summary's records, which have 17 and carry no description.
  EXPECT_EQ(members.size(), 19u);
  // A new proposal on the track: the texts follow its figures, not the last answer's.
  ProposedEvent again = raised_[0];
  // Component and metric are unchanged, so this updates the alarm's track and starts no new one.
  // The evidence text still says 92.5%, and so does the expected description; only the value in
  // the context moves to 97.25.
  again.value = 97.25;
  again.timestamp = Vantorix::CHE::WallTicks(Vantorix::SystemClock());
  CHEEngine::GetInstance().DecisionManagerForTesting().SubmitProposal(again);
  context.value = 97.25;
  const Json::Value updated = ParseJson(Get("/api/che/decision-records?tier=alarm").body)["alarms"][0];
  EXPECT_EQ(updated["description"].asString(), Vantorix::CHE::BuildExplanation(context, "Load 92.5%", codes));
  // Fails if the route keeps serving a text it built for an earlier answer.
  EXPECT_NE(updated["description"].asString(), a["description"].asString());

  // tier=early leaves the alarms out, while the unknown value early_warning filters nothing.
  // subsystem is compared with the kind, case included, so "Bottleneck" matches no record. A since
  // that is no number or does not fit the integer type is ignored; -1 is read as a number and
  // returns nothing, as does a bound far in the future, and 1000 lets all three through.
  struct Case {
    const char* query;
    std::vector<std::string> early_warnings;
    std::vector<std::string> alarms;
  } cases[] = {
      {"", {warning, other}, {alarm}},
      {"?", {warning, other}, {alarm}},
      {"?tier=early", {warning, other}, {}},
      {"?tier=early_warning", {warning, other}, {alarm}},
      {"?xtier=alarm", {warning, other}, {alarm}},  // names are matched exactly
      {"?tier=early&subsystem=bottleneck", {warning}, {}},
      {"?subsystem=Bottleneck", {}, {}},
      {"?xsubsystem=bottleneck", {warning, other}, {alarm}},
      {"?since=abc", {warning, other}, {alarm}},
      {"?since=99999999999999999999999", {warning, other}, {alarm}},
      {"?since=-1", {}, {}},
      {"?since=99999999999999", {}, {}},
      {"?since=1000", {warning, other}, {alarm}},
  };
  for (const Case& c : cases) {
    const Json::Value list = ParseJson(Get(std::string("/api/che/decision-records") + c.query).body);
    // The two early warnings may come in either order, so both sides are sorted. The alarm list
    // has one entry at most and is compared as it is.
    auto sorted = [](std::vector<std::string> v) {
      std::sort(v.begin(), v.end());
      return v;
    };
    EXPECT_EQ(sorted(Ids(list["earlyWarnings"])), sorted(c.early_warnings)) << c.query;
    EXPECT_EQ(Ids(list["alarms"]), c.alarms) << c.query;
  }
}

TEST_F(EngineRoutesTest, TheSummaryJoinsTheSixBridgeTextsAndTheDecisionRecords) {
  // Before the bridge: the summary waits for it, the engine's own views do not.
  EXPECT_EQ(Get("/api/che/summary").status, 503);
  const HttpAnswer bottleneck = Get("/api/bottleneck");
  EXPECT_EQ(bottleneck.status, 200);
  // The bottleneck route passes on the engine's text unchanged and needs no bridge for it.
  EXPECT_EQ(bottleneck.body, CHEEngine::GetInstance().GetBottlenecksJson());

  const std::string alarm = RaiseAlarm(Proposal("che_anomaly", "CPU", "cpu_usage", 0.8));
  // One retriever answers with JSON, one with an empty text, and four of the summary's members
  // have none at all, so one request shows how each case is joined. The pipeline text is not JSON,
  // so the summary would not parse if it were included.
  bridge_->SetCHEStatusRetriever([] { return std::string(R"({"phase":"x"})"); });
  bridge_->SetCHEStatisticsRetriever([] { return std::string(); });
  bridge_->SetCHEv2PipelineRetriever([] { return std::string("not part of the summary"); });
  Wire();
  const HttpAnswer answer = Get("/api/che/summary");
  ASSERT_EQ(answer.status, 200);
  const Json::Value summary = ParseJson(answer.body);
  // Six bridge texts and decisionRecords make seven members.
  EXPECT_EQ(summary.getMemberNames().size(), 7u);
  EXPECT_EQ(summary["status"]["phase"].asString(), "x");
  EXPECT_TRUE(summary["statistics"].isObject());
  EXPECT_EQ(summary["statistics"].size(), 0u);  // an empty text becomes {}
  // A retriever that is not set puts its error under its own member, and the rest of the summary
  // is still delivered.
  EXPECT_EQ(summary["learningProgress"]["error"].asString(), "CHE learning progress retriever not set");
  for (const char* member : {"v2Ensemble", "v2Thresholds", "v2Feedback"}) {
    EXPECT_TRUE(summary[member].isObject()) << member;
  }
  const Json::Value& records = summary["decisionRecords"];
  EXPECT_TRUE(records["pipelineEnabled"].asBool());
  ASSERT_EQ(Ids(records["alarms"]), std::vector<std::string>{alarm});
  // The summary's records carry the shared members only.
  EXPECT_EQ(records["alarms"][0].getMemberNames().size(), 17u);
  EXPECT_FALSE(records["alarms"][0].isMember("description"));
  EXPECT_EQ(answer.body.find("not part of the summary"), std::string::npos);
}

TEST_F(EngineRoutesTest, TheStatusRouteAnswersTheLearningPhaseWithoutTheBridge) {
  const HttpAnswer answer = Get("/api/che/status");
  ASSERT_EQ(answer.status, 200);
  const Json::Value status = ParseJson(answer.body);
  // The expected values are read from the engine and not written down, because its phase depends
  // on what the process has fed it so far.
  const auto info = CHEEngine::GetInstance().GetLearningPhaseInfo();
  EXPECT_EQ(status["phase"].asString(), info.phase);
  EXPECT_EQ(status["phaseNumber"].asInt(), info.phaseNumber);
  EXPECT_DOUBLE_EQ(status["feedbackReliability"].asDouble(), CHEEngine::GetInstance().GetFeedbackPrecision());
  EXPECT_EQ(status["pipelineEnabled"].asBool(), info.pipelineEnabled);
  // The order is checked in the raw text, since a parsed Json::Value lists its members by name and
  // not as they were sent.
  const std::vector<std::string> keys = {"phase",
                                         "phaseNumber",
                                         "learningProgress",
                                         "isActive",
                                         "lastUpdateTime",
                                         "totalAnomaliesDetected",
                                         "confidenceScore",
                                         "feedbackReliability",
                                         "pipelineEnabled",
                                         "neuralExpansionEnabled",
                                         "evolution"};
  std::size_t from = 0;
  for (const std::string& key : keys) {
    // Each search starts where the previous key was found, so a key that comes too early is not
    // found. The quotes and the colon keep "phase" from matching inside "phaseNumber".
    const std::size_t at = answer.body.find("\"" + key + "\":", from);
    ASSERT_NE(at, std::string::npos) << key << " missing or out of order in " << answer.body;
    from = at;
  }
  for (const char* key :
       {"growthThreshold", "pruneThreshold", "growthCooldownMs", "minNeuronAgeCycles", "warmupPredictions"}) {
    // Only the types are checked, so other tuning values do not break the test.
    EXPECT_TRUE(status["evolution"][key].isNumeric()) << key;
  }
  EXPECT_TRUE(status["evolution"]["tuningEnabled"].isBool());
}

TEST_F(EngineRoutesTest, TheAnalysisRoutesFollowTheirGroupsRules) {
  // No bridge: the bridge routes wait for it; the engine's routes answer.
  for (const char* path :
       {"/api/che/statistics", "/api/che/learning-progress", "/api/che/v2/ensemble", "/api/che/v2/pipeline",
        "/api/che/v2/thresholds", "/api/che/v2/feedback", "/api/inventory", "/api/refresh-disks"}) {
    const HttpAnswer answer = Get(path);
    EXPECT_EQ(answer.status, 503) << path;
    EXPECT_EQ(answer.body, R"({"error":"Service not available"})") << path;
  }
  CHEEngine& engine = CHEEngine::GetInstance();
  // These routes compare with the engine's own text, which shows that they do not need the bridge.
  EXPECT_EQ(Get("/api/degradation").body, engine.GetDegradationJson());
  EXPECT_EQ(Get("/api/che/cloud-stats").status, 200);
  EXPECT_TRUE(ParseJson(Get("/api/che/cloud-stats").body).isObject());
  EXPECT_EQ(Get("/api/health-predictions").body, engine.GetPredictionsJson());
  const Json::Value recommendations = ParseJson(Get("/api/recommendations").body);
  EXPECT_TRUE(recommendations["recommendations"].isArray());
  EXPECT_EQ(recommendations["recommendations"].size(), engine.GetFeedbackRecommendations().size());
  EXPECT_EQ(Get("/api/app-conflicts").body, R"({"conflicts":[]})");

  // Raised on a server thread and read here, hence atomic. The retriever keeps a reference to this
  // local, so no disk refresh may be requested after the test body ends.
  std::atomic<int> refreshes{0};
  // An empty answer is treated in three ways below: the ensemble route passes it on with 200, the
  // inventory route turns it into a 500, and the predictions route uses the engine's text instead.
  bridge_->SetCHEv2EnsembleRetriever([] { return std::string(); });
  bridge_->SetCHEStatisticsRetriever([]() -> std::string { throw std::runtime_error("bad \"stats\""); });
  bridge_->SetInventoryRetriever([] { return std::string(); });
  bridge_->SetDiskRefreshRetriever([&refreshes] {
    ++refreshes;
    return std::string(R"({"status":"refreshed"})");
  });
  bridge_->SetHealthPredictionsRetriever([] { return std::string(); });
  Wire();
  const HttpAnswer empty = Get("/api/che/v2/ensemble");
  EXPECT_EQ(empty.status, 200);
  EXPECT_EQ(empty.body, "");
  const HttpAnswer thrown = Get("/api/che/statistics");
  EXPECT_EQ(thrown.status, 500);
  // The exception's message reaches the client as valid JSON, with its quotes escaped.
  EXPECT_EQ(ParseJson(thrown.body)["error"].asString(), "bad \"stats\"");
  EXPECT_EQ(Get("/api/che/v2/pipeline").body, R"({"error":"CHE v2 pipeline retriever not set"})");
  const HttpAnswer inventory = Get("/api/inventory");
  EXPECT_EQ(inventory.status, 500);
  EXPECT_EQ(inventory.body, R"({"error":"Failed to get inventory data"})");
  // An empty bridge answer falls back to the engine's predictions.
  EXPECT_EQ(Get("/api/health-predictions").body, engine.GetPredictionsJson());

  // A GET refreshes, unless the browser marks it as coming from another site.
  EXPECT_EQ(Get("/api/refresh-disks").body, R"({"status":"refreshed"})");
  EXPECT_EQ(refreshes.load(), 1);
  const HttpAnswer cross = Get("/api/refresh-disks", {"-H", "Sec-Fetch-Site: cross-site"});
  EXPECT_EQ(cross.status, 403);
  // The count has not moved, so the refusal came before the retriever was called.
  EXPECT_EQ(refreshes.load(), 1);
  // A request the browser marks as coming from the same site is served and raises the count to 2.
  EXPECT_EQ(Get("/api/refresh-disks", {"-H", "Sec-Fetch-Site: same-origin"}).status, 200);
  EXPECT_EQ(refreshes.load(), 2);
}

}  // namespace
}  // namespace vantorix::testing
