// The engine's status views: their key order, the bands of their derived
// texts, and that every view parses whatever the engine's texts and figures
// hold.

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <json/json.h>

#include "Bridge/browser/grpc-server/che_status_views.h"
#include "Bridge/browser/grpc-server/che_view_json.h"
#include "Bridge/browser/grpc-server/decision_record_json.h"
#include "Bridge/browser/grpc-server/grpc_server_wrapper.h"
#include "Core/che/che_engine.h"
#include "grpc-server/service_fixture.h"
#include "support/parse_json.h"

namespace vantorix::service {
namespace {

using testing::ParseJson;
using Vantorix::CHE::CHEEngine;

// JSON has no form for NaN, so the tests below expect a figure holding it to be written as 0.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
// Holds a quote, a newline, a control character and a closing backslash, each of which must be
// escaped in JSON. It is joined from two pieces because a hex escape takes in every hex digit
// after it: "\x01d" would be the single character 0x1d.
const std::string kHostile = std::string("a\"b\nc\x01") + "d\\";

// Each view is built from bad values and read back: a text must return unchanged, which shows the
// escaping loses nothing, and a NaN or infinite figure must return as 0.
TEST(CheViewJsonTest, EveryViewParsesWithHostileTextsAndNonFiniteFigures) {
  CHEEngine::LearningStages stages;
  stages.currentPhase = kHostile;
  stages.overallProgress = kNaN;
  CHEEngine::LearningStage stage;
  stage.name = kHostile;
  stage.progress = std::numeric_limits<double>::infinity();
  stages.stages.push_back(stage);
  const Json::Value learning = ParseJson(LearningProgressJson(stages));
  EXPECT_EQ(learning["currentPhase"].asString(), kHostile);
  EXPECT_EQ(learning["stages"][0]["name"].asString(), kHostile);
  EXPECT_EQ(learning["stages"][0]["progress"].asDouble(), 0.0);
  EXPECT_EQ(learning["overallProgress"].asDouble(), 0.0);

  CHEEngine::Statistics statistics;
  statistics.averageConfidence = kNaN;
  CHEEngine::AlertPipelineStats pipeline;
  CHEEngine::PipelineStageStats deviation;
  deviation.name = kHostile;
  // A count above zero keeps the stage from being "inactive", so the NaN pass rate decides the
  // status and lands in the lowest band, "critical".
  deviation.processed = 4;
  deviation.passRate = kNaN;
  pipeline.stages.push_back(deviation);
  const Json::Value stats = ParseJson(StatisticsJson(statistics, pipeline));
  EXPECT_EQ(stats["averageConfidence"].asDouble(), 0.0);
  EXPECT_EQ(stats["v2Pipeline"]["stages"][0]["name"].asString(), kHostile);
  EXPECT_EQ(stats["v2Pipeline"]["stages"][0]["status"].asString(), "critical");
  // The norms were never filled in, yet the key must still hold an array and not null.
  EXPECT_TRUE(stats["nnLayerWeightNorms"].isArray());

  CHEEngine::LearningPhaseInfo info;
  info.phase = kHostile;
  info.confidenceScore = kNaN;
  EXPECT_EQ(ParseJson(StatusJson(info))["phase"].asString(), kHostile);

  CHEEngine::SystemStateSummary summary;
  summary.lstm_vote = kHostile;
  summary.nn_confidence = kNaN;
  const Json::Value ensemble = ParseJson(EnsembleJson(summary));
  // Models are found by position: the LSTM's figures come first and the neural network's second.
  EXPECT_EQ(ensemble["models"][0]["vote"].asString(), kHostile);
  EXPECT_EQ(ensemble["models"][1]["confidence"].asDouble(), 0.0);

  ThresholdFigures thresholds;
  thresholds.current_state = kHostile;
  EXPECT_EQ(ParseJson(ThresholdsJson(thresholds))["currentState"].asString(), kHostile);
  FeedbackFigures feedback;
  feedback.accuracy = kNaN;
  EXPECT_EQ(ParseJson(FeedbackJson(feedback))["accuracy"].asDouble(), 0.0);
  EXPECT_EQ(ParseJson(ViewErrorJson(kHostile))["error"].asString(), kHostile);
}

TEST(CheViewJsonTest, OrdinaryFiguresKeepTheirDefaultStreamForm) {
  CHEEngine::Statistics statistics;  // learning rate 0.001, batch size 32
  statistics.averageConfidence = 0.5;
  statistics.memoryUsageMB = 100;
  statistics.processingTimeMs = 1e-05;
  const std::string text = StatisticsJson(statistics, {});
  EXPECT_NE(text.find(R"("averageConfidence":0.5,)"), std::string::npos) << text;
  EXPECT_NE(text.find(R"("memoryUsageMB":100,"processingTimeMs":1e-05,)"), std::string::npos) << text;
  EXPECT_NE(text.find(R"("lstmLearningRate":0.001,)"), std::string::npos) << text;
  EXPECT_NE(text.find(R"("nnLayerWeightNorms":[],"isTraining":false,)"), std::string::npos) << text;
  // The two closing braces end the pipeline and then the whole object, so this also fixes
  // v2Pipeline as the last key.
  EXPECT_NE(text.find(R"("v2Pipeline":{"stages":[],"totalProcessed":0,"alertsGenerated":0,"rejectionRate":0}})"),
            std::string::npos)
      << text;
  // The whole text is fixed, including learningRate's 0.0 where the other zero figures are written
  // as 0.
  EXPECT_EQ(FeedbackJson({}),
            R"({"totalFeedback":0,"modelUpdates":0,"accuracy":0,"falsePositiveRate":0,"learningRate":0.0})");
  EXPECT_EQ(LearningProgressJson({}),
            R"({"stages":[],"currentPhase":"","overallProgress":0,"estimatedCompletionTime":0})");
}

TEST(CheViewJsonTest, PipelineStageBands) {
  struct Case {
    std::int32_t processed;
    double pass_rate;
    const char* status;
  };
  // The limits belong to the lower band: 70.5 is healthy but exactly 70 is a warning, and exactly
  // 30 is critical. The count comes before the rate, so a stage with 0 processed is inactive even
  // at 95.
  for (const Case& c : {Case{0, 95, "inactive"}, Case{10, 70.5, "healthy"}, Case{10, 70, "warning"},
                        Case{10, 30.5, "warning"}, Case{10, 30, "critical"}, Case{10, 0, "critical"}}) {
    CHEEngine::PipelineStageStats stage;
    stage.processed = c.processed;
    stage.passRate = c.pass_rate;
    EXPECT_STREQ(PipelineStageStatus(stage), c.status) << c.processed << " " << c.pass_rate;
  }
}

TEST(CheViewJsonTest, EnsembleConsensusAndClampedConfidence) {
  struct Case {
    double each;
    const char* consensus;
    double confidence;
  };
  // Here the limits belong to the upper band: 70 is already ALERT and 40 is MONITOR, while 39.9 is
  // UNKNOWN. The last two cases leave the 0 to 100 range, so 120 is shown as 100 and -5 as 0.
  for (const Case& c : {Case{70, "ALERT", 70}, Case{40, "MONITOR", 40}, Case{39.9, "UNKNOWN", 39.9},
                        Case{120, "ALERT", 100}, Case{-5, "UNKNOWN", 0}}) {
    CHEEngine::SystemStateSummary s;
    // With all five confidences equal, any weighted average of them is that same value, so the
    // expected figure does not hang on the weights.
    s.lstm_confidence = s.nn_confidence = s.pattern_confidence = s.statistical_confidence = s.context_confidence =
        c.each;
    const Json::Value v = ParseJson(EnsembleJson(s));
    EXPECT_EQ(v["consensus"].asString(), c.consensus) << c.each;
    EXPECT_NEAR(v["confidence"].asDouble(), c.confidence, 1e-9) << c.each;
    // An assertion that ends the test, because the checks after it index the fifth model.
    ASSERT_EQ(v["models"].size(), 5u);
    EXPECT_EQ(v["models"][4]["name"].asString(), "Context");
    EXPECT_EQ(v["models"][4]["color"].asString(), "amber");
  }
}

TEST(CheViewJsonTest, FeedbackFractionsBecomePercentsAndThresholdStatesMatchExactly) {
  struct Case {
    double accuracy;
    double shown;
  };
  // Up to 1.5 the figure is taken as a fraction: 0.9 becomes 90, and 1.5 becomes 150 and is cut to
  // 100. From 1.6 it is taken as a percentage already, so 1.6 stays and 250 is cut to 100.
  for (const Case& c : {Case{0.9, 90}, Case{1.5, 100}, Case{1.6, 1.6}, Case{250, 100}}) {
    FeedbackFigures f;
    f.accuracy = c.accuracy;
    EXPECT_NEAR(ParseJson(FeedbackJson(f))["accuracy"].asDouble(), c.shown, 1e-9) << c.accuracy;
  }
  ThresholdFigures t;
  // A state outside the listed ones is still shown as currentState, but marks none of them active.
  t.current_state = "Conferencing";
  t.total = 5;
  t.learning = 2;
  t.stable = 3;
  const Json::Value v = ParseJson(ThresholdsJson(t));
  EXPECT_EQ(v["currentState"].asString(), "Conferencing");
  for (const Json::Value& state : v["states"]) EXPECT_FALSE(state["active"].asBool()) << state["name"];
  EXPECT_EQ(v["adjustmentCount"].asInt(), 5);
  EXPECT_EQ(v["totals"]["total"].asInt(), 5);
  t.current_state = "gaming";
  for (const Json::Value& state : ParseJson(ThresholdsJson(t))["states"]) EXPECT_FALSE(state["active"].asBool());
  t.current_state = "Gaming";
  EXPECT_TRUE(ParseJson(ThresholdsJson(t))["states"][2]["active"].asBool());
}

// A warning whose id, summary and reason codes need escaping and whose confidence is NaN, for the
// summary test below.
Vantorix::CHE::EarlyWarningRecord HostileWarning() {
  Vantorix::CHE::EarlyWarningRecord record;
  record.id = "w\"1";
  record.event.component_type = "CPU";
  record.event.component_id = "CPU0";
  record.event.metric_name = "temperature";
  record.event.summary = kHostile;
  record.confidence = kNaN;
  // Counted in units of 100 nanoseconds: divided by 10,000 it gives the 1,700,000,000,000
  // milliseconds the summary test expects in firstDetectedMs.
  record.first_detected = 17'000'000'000'000'000;
  record.reason_codes = {"quote\"code", "line\nfeed", std::string("ctl\x01") + "\x1b"};
  return record;
}

TEST(CheViewJsonTest, SummaryKeepsItsKeyOrderAndParsesWithHostileDecisionRecords) {
  // Each part is a callable that may fail on its own. One that throws or returns nothing must
  // become an empty object, leaving the other parts and the key order as they are.
  SummaryParts parts;
  parts.status = [] { return StatusJson({}); };
  parts.statistics = [] { return std::string(); };  // an empty text is written as {}
  parts.learning_progress = [] { return LearningProgressJson({}); };
  parts.decision_records = [] { return BuildDecisionRecordsJson(true, {HostileWarning()}, {}); };
  // Catching std::exception alone would let this one escape and lose the whole summary.
  parts.ensemble = []() -> std::string { throw 42; };  // not a standard exception
  parts.thresholds = [] { return ThresholdsJson({}); };
  parts.feedback = []() -> std::string { throw std::runtime_error("no"); };
  const std::string text = ComposeSummaryJson(parts);
  const Json::Value v = ParseJson(text);
  EXPECT_EQ(v.getMemberNames().size(), 7u);
  const std::vector<std::string> order = {"status",       "statistics", "learningProgress", "v2Ensemble",
                                          "v2Thresholds", "v2Feedback", "decisionRecords"};
  // The order is checked on the text because a parsed Json::Value keeps its members sorted by
  // name. Each search starts where the last key was found, so a key written too early is missed
  // and fails the assertion.
  std::size_t at = 0;
  for (const std::string& key : order) {
    const std::size_t found = text.find("\"" + key + "\":", at);
    ASSERT_NE(found, std::string::npos) << key << " in " << text;
    at = found;
  }
  EXPECT_TRUE(v["statistics"].isObject() && v["statistics"].empty());
  EXPECT_TRUE(v["v2Ensemble"].isObject() && v["v2Ensemble"].empty());
  // The state a default ThresholdFigures carries, which shows that the part after the throwing one
  // was still written.
  EXPECT_EQ(v["v2Thresholds"]["currentState"].asString(), "Working");
  EXPECT_TRUE(v["v2Feedback"].empty());
  const Json::Value& warning = v["decisionRecords"]["earlyWarnings"][0];
  EXPECT_EQ(warning["id"].asString(), "w\"1");
  EXPECT_EQ(warning["summary"].asString(), kHostile);
  EXPECT_EQ(warning["confidence"].asDouble(), 0.0);
  EXPECT_EQ(warning["reasonCodes"][1].asString(), "line\nfeed");
  EXPECT_EQ(warning["reasonCodes"][2].asString(), std::string("ctl\x01") + "\x1b");
  EXPECT_EQ(warning["firstDetectedMs"].asInt64(), 1'700'000'000'000);
}

// The same views, now filled from a test engine instead of hand-made figures, first one by one and
// then nested in the summary.
TEST(CheStatusViewsTest, AnEnginesViewsParseAndTheSummaryNestsThem) {
  const auto engine = CHEEngine::CreateForTesting();
  for (const std::string& text : {CheLearningProgressView(*engine), CheStatisticsView(*engine), CheStatusView(*engine),
                                  CheEnsembleView(*engine), CheFeedbackView(*engine), CheThresholdsView(*engine)}) {
    const Json::Value v = ParseJson(text);
    // An error view is a valid JSON object too, so parsing alone would not tell a failed view from
    // a real one; the missing "error" key does.
    EXPECT_TRUE(v.isObject() && !v.isMember("error")) << text;
  }
  const Json::Value learning = ParseJson(CheLearningProgressView(*engine));
  // The engine supplies these five stages; a default LearningStages gives an empty list.
  EXPECT_EQ(learning["stages"].size(), 5u);
  const Json::Value summary = ParseJson(CheSummaryView(*engine));
  EXPECT_EQ(summary["status"]["phaseNumber"].asInt(), 0);
  EXPECT_EQ(summary["learningProgress"]["stages"].size(), 5u);
  EXPECT_EQ(summary["v2Ensemble"]["models"].size(), 5u);
  EXPECT_EQ(summary["v2Thresholds"]["states"].size(), 3u);
  EXPECT_TRUE(summary["v2Feedback"].isMember("learningRate"));
  EXPECT_TRUE(summary["statistics"]["v2Pipeline"]["stages"].isArray());
  EXPECT_TRUE(summary["decisionRecords"]["pipelineEnabled"].asBool());
  // Switching the pipeline off on the same engine must keep the decisionRecords object, with its
  // flag false and both lists empty, so a reader finds the same keys either way.
  engine->SetDecisionPipelineEnabledForTesting(false);
  const Json::Value off = ParseJson(CheSummaryView(*engine))["decisionRecords"];
  EXPECT_FALSE(off["pipelineEnabled"].asBool());
  EXPECT_TRUE(off["earlyWarnings"].empty());
  EXPECT_TRUE(off["alarms"].empty());
}

TEST(CheStatusViewsTest, AGrpcServerOverAServiceAnswersTheStatisticsViewWithItsPipeline) {
  // Declared before the server, so it is destroyed after it.
  testing::TestRoots root;
  GrpcServer server(testing::MakeService());
  const Json::Value v = ParseJson(server.GetCHEStatistics());
  EXPECT_TRUE(v.isMember("totalSamplesProcessed"));
  EXPECT_TRUE(v["v2Pipeline"].isMember("rejectionRate"));
  EXPECT_EQ(ParseJson(server.GetCHEStatus())["phase"].isString(), true);
  for (const std::string& text : {server.GetCHELearningProgress(), server.GetCHEv2Ensemble(), server.GetCHEv2Feedback(),
                                  server.GetCHEv2Thresholds()}) {
    // An empty object would parse as well, so each answer must also have content.
    EXPECT_FALSE(ParseJson(text).empty()) << text;
  }
}

}  // namespace
}  // namespace vantorix::service
