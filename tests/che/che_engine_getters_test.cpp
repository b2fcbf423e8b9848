// The engine's status getters and JSON reports: valid JSON on a fresh engine
// and with hostile texts, the fixed texts of absent analysers, and the
// cloud-status figures.

#include <cmath>
#include <limits>
#include <memory>
#include <string>

#include <gtest/gtest.h>
#include <json/json.h>

#include "Core/che/che_engine.h"
#include "Core/che/che_report_json.h"
#include "support/parse_json.h"

namespace Vantorix::CHE {
namespace {

using vantorix::testing::ParseJson;

// Checks the status reports from two sides: through an engine that was never started, with and
// without its optional components, and through the report functions fed with hand-filled views.
// Some expectations compare the whole string, which fixes the order of the keys and the number
// format as well as the values. The others parse the text first, so that escaping and number
// handling are judged by what a JSON reader gets back. This text joins a quote, a line feed, a
// control byte and a backslash, each of which must be escaped inside a JSON string.
const std::string kHostile = "say \"hi\"\nthen\x01 stop \\ end";
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

TEST(CheGettersTest, AFreshEngineAnswersFromAbsentAndUntrainedComponents) {
  ManualClock clock;
  // Neither Initialize nor Start is called, so the answers come from the state the engine has
  // right after construction.
  const auto engine = CHEEngine::CreateForTesting(clock);
  // An idle record: no bottleneck, no failure risk, a healthy machine.
  EXPECT_EQ(engine->GetBottlenecksJson(), R"({"bottlenecks":[]})");
  // The status is a level number written as text, and the overall health is 98.5 although all four
  // components stand at 100.
  EXPECT_EQ(engine->GetDegradationJson(),
            R"({"degradation":{"overall_health":98.5,"system_status":"0","degradation_rate":0.015,)"
            R"("components":{"cpu_health":100,"memory_health":100,"gpu_health":100,"storage_health":100}}})");
  EXPECT_EQ(engine->GetPredictionsJson(), R"({"predictions":[]})");
  // Without the analysers, their fixed texts.
  const auto bare = CHEEngine::CreateForTesting(clock);
  // Once the analyser is gone the status changes from a number to the word Healthy and the
  // components object is empty, so a reader of this report has to cope with both shapes.
  bare->RemoveOptionalComponentsForTesting();
  EXPECT_EQ(bare->GetBottlenecksJson(), R"({"bottlenecks":[]})");
  EXPECT_EQ(bare->GetDegradationJson(),
            R"({"degradation":{"overall_health":100,"system_status":"Healthy","components":{}}})");
  EXPECT_EQ(bare->GetPredictionsJson(), R"({"predictions":[]})");
  for (const std::string& text : {engine->GetBottlenecksJson(), engine->GetDegradationJson(),
                                  engine->GetPredictionsJson(), engine->GetCloudStatusJson()}) {
    EXPECT_TRUE(ParseJson(text).isObject()) << text;
  }
  const Json::Value cloud = ParseJson(engine->GetCloudStatusJson());
  const char* keys[] = {"advice_success",   "advice_failure",  "advice_cache_hits",   "advice_avg_ms",
                        "cloud_ok",         "last_success_ms", "last_failure_ms",     "conn_last_ok_ms",
                        "conn_last_err_ms", "rollup_flushes",  "rollup_states_total", "rollup_samples_total",
                        "hour_of_day",      "load_band",       "baseline_cpu_c",      "current_cpu_c",
                        "baseline_gpu_c",   "current_gpu_c",   "opp_last_ms",         "opp_sent_today"};
  // The count and the membership loop work together: the loop finds a missing key, and the count
  // of 20 finds an extra one.
  ASSERT_EQ(cloud.getMemberNames().size(), std::size(keys));
  for (const char* key : keys) EXPECT_TRUE(cloud.isMember(key)) << key;
  EXPECT_FALSE(cloud["cloud_ok"].asBool());
  EXPECT_EQ(cloud["load_band"].asInt(), 0);
  // The manual clock stands still, so the hour cannot change between the report and this
  // comparison.
  EXPECT_EQ(cloud["hour_of_day"].asInt(), clock.LocalNow().tm_hour);
  EXPECT_DOUBLE_EQ(cloud["current_cpu_c"].asDouble(), 0.0);
  EXPECT_EQ(cloud["opp_last_ms"].asInt64(), 0);

  EXPECT_EQ(engine->GetCurrentActivity(), "Working");
  // With no verdicts given, precision starts at 1 rather than 0.
  EXPECT_DOUBLE_EQ(engine->GetFeedbackPrecision(), 1.0);
  EXPECT_EQ(engine->GetHealthScoreFigures(), std::make_pair(0.0, 0.0));
  EXPECT_TRUE(engine->GetFeedbackRecommendations().empty());
  const CHEEngine::SystemStateSummary summary = engine->GetSystemStateSummary();
  // No LSTM, no patterns yet, phase 0: their pairs stay at 0 and "Learning".
  for (double c : {summary.lstm_confidence, summary.pattern_confidence, summary.statistical_confidence}) {
    EXPECT_DOUBLE_EQ(c, 0.0);
  }
  for (const std::string& v : {summary.lstm_vote, summary.pattern_vote, summary.statistical_vote}) {
    EXPECT_EQ(v, "Learning");
  }
  // The untrained network's error counts as 0.5; the detector has not left UNKNOWN.
  EXPECT_DOUBLE_EQ(summary.nn_confidence, 50.0);
  EXPECT_EQ(summary.nn_vote, "Learning");
  EXPECT_DOUBLE_EQ(summary.context_confidence, 50.0);
  EXPECT_EQ(summary.context_vote, "Unknown");
}

TEST(CheReportJsonTest, HostileTextsAndNonFiniteNumbersStayValidJson) {
  BottleneckView b;
  b.component = kHostile;
  b.severity = 85.5;
  b.confidence = kNaN;
  b.category = 1;
  b.cpu_impact = kInf;
  b.recommendation = kHostile;
  b.causes = {kHostile, "plain"};
  const Json::Value bottlenecks = ParseJson(BottlenecksJson(b));
  const Json::Value& first = bottlenecks["bottlenecks"][0];
  EXPECT_EQ(first["component"].asString(), kHostile);
  EXPECT_EQ(first["recommendation"].asString(), kHostile);
  EXPECT_EQ(first["contributing_factors"][0].asString(), kHostile);
  // The category is a number in the view but a string in the report.
  EXPECT_EQ(first["bottleneck_type"].asString(), "1");
  // JSON has no form for NaN or infinity, so both come out as 0, while the finite severity of 85.5
  // passes unchanged.
  EXPECT_DOUBLE_EQ(first["confidence"].asDouble(), 0.0);
  EXPECT_DOUBLE_EQ(first["cpu_impact"].asDouble(), 0.0);
  EXPECT_DOUBLE_EQ(first["severity"].asDouble(), 85.5);

  PredictionView p;
  p.component_type = "Disk";
  p.component_id = kHostile;
  p.failure_probability = 0.5;
  p.time_to_failure_hours = kInf;
  p.recommendation = kHostile;
  p.risk_factors = {kHostile};
  p.critical = true;
  // Two entries are passed and the second is read back, which also covers the separator between
  // array elements.
  const Json::Value predictions = ParseJson(PredictionsJson({p, p}));
  ASSERT_EQ(predictions["predictions"].size(), 2u);
  EXPECT_EQ(predictions["predictions"][1]["component_id"].asString(), kHostile);
  EXPECT_EQ(predictions["predictions"][1]["risk_factors"][0].asString(), kHostile);
  EXPECT_TRUE(predictions["predictions"][1]["is_critical"].asBool());

  DegradationView d;
  d.overall_health = kNaN;
  d.status_level = 3;
  const Json::Value degradation = ParseJson(DegradationJson(d));
  EXPECT_EQ(degradation["degradation"]["system_status"].asString(), "3");
  EXPECT_DOUBLE_EQ(degradation["degradation"]["overall_health"].asDouble(), 0.0);
  EXPECT_TRUE(degradation["degradation"]["components"].isMember("storage_health"));

  CloudStatusView c;
  c.advice_success = 3;
  c.advice_failure = 1;
  c.advice_total_ms = 1000;
  // The third and fourth values are read back below as baseline_cpu_c and current_cpu_c: the NaN
  // turns into 0 and 61.5 stays.
  c.seasonal = CloudStatusView::Seasonal{9, 2, kNaN, 61.5, 0, kInf};
  c.opportunistic = CloudStatusView::Opportunistic{1700000000000, 2};
  const Json::Value cloud = ParseJson(CloudStatusJson(c));
  // The average divides by successes and failures together: 1000 ms / (3 + 1) = 250 ms.
  EXPECT_DOUBLE_EQ(cloud["advice_avg_ms"].asDouble(), 250.0);
  EXPECT_DOUBLE_EQ(cloud["baseline_cpu_c"].asDouble(), 0.0);
  EXPECT_DOUBLE_EQ(cloud["current_cpu_c"].asDouble(), 61.5);
  EXPECT_EQ(cloud["opp_last_ms"].asInt64(), 1700000000000);
  // Without its seasonal part the report leaves hour_of_day out instead of writing a zero.
  c.seasonal.reset();
  EXPECT_FALSE(ParseJson(CloudStatusJson(c)).isMember("hour_of_day"));
}

TEST(CheReportJsonTest, ThresholdsOfTheReports) {
  // A component name alone does not make an entry; a severity of 0 keeps the list empty.
  BottleneckView none;
  none.component = "CPU";
  EXPECT_EQ(BottlenecksJson(none), R"({"bottlenecks":[]})");  // severity 0
  PredictionView p;
  p.component_type = "CPU";
  // The limit is exclusive: a probability of exactly 0.1 is left out, and 0.1000001 is the first
  // value here to be listed.
  p.failure_probability = 0.1;
  EXPECT_EQ(PredictionsJson({p}), R"({"predictions":[]})");
  p.failure_probability = 0.1000001;
  EXPECT_EQ(ParseJson(PredictionsJson({p}))["predictions"].size(), 1u);
  // The percentage is cut, not rounded: 0.857 gives 85, where rounding would give 86.
  EXPECT_EQ(FeedbackRecommendationText("CPU", "Increase thresholds", 0.857),
            "CPU: Increase thresholds (confidence: 85%)");
  // A NaN confidence is printed as 0%.
  EXPECT_EQ(FeedbackRecommendationText("GPU", "Retrain model", kNaN), "GPU: Retrain model (confidence: 0%)");
}

TEST(CheReportJsonTest, LoadBandsAndConnectivityFreshness) {
  // Loads above 100 stay in band 5, while negative, absent and NaN loads all fall into band 0.
  EXPECT_EQ(SeasonalLoadBand(135.0), 5);
  EXPECT_EQ(SeasonalLoadBand(-3.0), 0);
  EXPECT_EQ(SeasonalLoadBand(std::nullopt), 0);
  EXPECT_EQ(SeasonalLoadBand(59.9), 2);
  EXPECT_EQ(SeasonalLoadBand(kNaN), 0);
  const std::int64_t now = 1'700'000'000'000;
  // The window includes its end: with 5 minutes, an age of 300,000 ms is still fresh and 300,001
  // ms is not.
  EXPECT_TRUE(CloudConnectivityFresh(now, now - 5 * 60000, 5));
  EXPECT_FALSE(CloudConnectivityFresh(now, now - 5 * 60000 - 1, 5));
  // A last success of 0 means an age of the whole clock value, far beyond the window.
  EXPECT_FALSE(CloudConnectivityFresh(now, 0, 5));
}

}  // namespace
}  // namespace Vantorix::CHE
