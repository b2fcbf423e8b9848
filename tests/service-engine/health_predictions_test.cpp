// The health-prediction document: one case table over its builder, and the
// document of an engine fed in process.

#include "Core/service-engine/health_predictions.h"

#include <chrono>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <json/json.h>

#include "Core/che/che_engine.h"
#include "Core/che/che_intelligent_analysis.h"
#include "Core/database/db_schema.h"
#include "proto/telemetry.pb.h"
#include "support/facade_test.h"
#include "support/parse_json.h"

namespace Vantorix {
namespace {

using namespace std::chrono_literals;
using Bridge::PredictionEnhancer;
using vantorix::testing::ParseJson;

// Builds the alert through the production factory, so its severity and advice follow from the risk
// as they do in real use. The id is the type with a 0 added, and the confidence is fixed at 0.5.
PredictiveAlert Alert(const std::string& type, double risk) {
  return PredictionEnhancer::MakePredictiveAlert(type, type + "0", risk, 0.5);
}

// Each entry is one naming case: characters that JSON must escape, a second GPU that must not
// replace the first, a missing maker, a missing model, and neither of the two.
vantorix::HardwareInventory Inventory() {
  vantorix::HardwareInventory inventory;
  auto add = [&](const std::string& type, const std::string& maker, const std::string& model) {
    // The inventory owns the added component; the pointer is only used to fill it in.
    vantorix::HardwareComponent* c = inventory.add_components();
    c->set_component_type(type);
    c->set_manufacturer(maker);
    c->set_model(model);
  };
  add("GPU", "Acme \"Pro\"", "X\\1");
  add("GPU", "Other", "Second");
  add("CPU", "", "Fast Core");
  add("Storage", "Maker", "");
  add("Motherboard", "", "");
  return inventory;
}

// The score starts at 100 and loses each type's weight times its risk: 30 for the CPU, 25 for the
// GPU, 20 for memory and 10 for the disk. From 90 it is Good, from 75 Monitoring, from 50 Warning,
// and below that Critical. The four fixed risks cost 4.5 + 2 + 1.25 + 2 = 9.75, which leaves
// 90.25; CPU and GPU at 1 leave 45. While learning, having no usable prediction gives Checking
// instead of Good.
TEST(HealthPredictionsTest, RatingCaseTable) {
  struct Case {
    const char* what;
    bool learning;
    std::vector<PredictiveAlert> alerts;
    const char* health;
  };
  const std::vector<Case> cases = {
      {"nothing while learning", true, {}, "Checking"},
      {"nothing after learning", false, {}, "Good"},
      {"the four fixed risks",
       false,
       {Alert("CPU", 0.15), Alert("Memory", 0.1), Alert("GPU", 0.05), Alert("Disk", 0.2)},
       "Good"},
      {"exactly 90 (a disk at 1)", false, {Alert("Disk", 1.0)}, "Good"},
      {"exactly 75 (a GPU at 1)", false, {Alert("GPU", 1.0)}, "Monitoring"},
      {"exactly 50 (CPU and memory at 1)", false, {Alert("CPU", 1.0), Alert("Memory", 1.0)}, "Warning"},
      {"below 50", false, {Alert("CPU", 1.0), Alert("GPU", 1.0)}, "Critical"},
      // The CPU counts its highest risk (0.3 x 0.9), the disks their mean
      // (0.1 x 0.4): a score of 69.
      {"peak and mean",
       false,
       {Alert("CPU", 0.2), Alert("CPU", 0.9), Alert("Disk", 0.2), Alert("Disk", 0.6)},
       "Warning"},
      {"a type outside the weights", false, {Alert("Network", 1.0)}, "Good"},
      // A probability that is not a number is no prediction.
      {"only a NaN while learning", true, {Alert("CPU", std::nan(""))}, "Checking"},
      {"only non-finite after learning",
       false,
       {Alert("CPU", std::nan("")), Alert("Disk", std::numeric_limits<double>::infinity())},
       "Good"},
      {"a NaN beside a real risk", false, {Alert("GPU", std::nan("")), Alert("GPU", 1.0)}, "Monitoring"},
      {"a NaN disk beside a real one", false, {Alert("Disk", std::nan("")), Alert("Disk", 1.0)}, "Good"},
  };
  for (const Case& c : cases) {
    // The rating is checked both directly and through the document, so the two cannot drift apart.
    EXPECT_EQ(RateSystemHealth(c.learning, c.alerts), c.health) << c.what;
    const Json::Value doc = ParseJson(BuildHealthPredictionsJson({}, c.learning, 0, {}, c.alerts));
    EXPECT_EQ(doc["systemHealth"].asString(), c.health) << c.what;
    // A non-finite risk is left out of the rating but its alert is still listed, so the count
    // matches the input even in the NaN cases.
    EXPECT_EQ(doc["predictions"].size(), c.alerts.size()) << c.what;
  }
}

// Values are read from the parsed document, but the order of keys and the exact spelling of
// numbers are checked in the raw text, because parsing loses both.
TEST(HealthPredictionsTest, DocumentKeysTextsAndNumbers) {
  Bridge::LearningStageInfo stage;
  stage.stageNumber = 1;
  stage.stageName = "Pattern \"Discovery\"";
  stage.stageDescription = "line\nfeed";
  stage.minutesInStage = 3;
  stage.minutesUntilNextStage = 9;
  stage.totalMinutesElapsed = 3;
  stage.confidenceLevel = 0.5;
  PredictiveAlert disk = Alert("Disk", 0.65);
  // The component name is taken from the "Model: " detail, without the trailing dots and line
  // ending, while the quotes inside it stay. The CPU alert below has no details and so gets an
  // empty name.
  disk.details = {"Serial: 1", "Model: Fast \"SSD\"...\r\n"};
  const std::string text = BuildHealthPredictionsJson(Inventory(), true, 120, stage, {disk, Alert("CPU", 0.2)});
  const Json::Value doc = ParseJson(text);
  EXPECT_EQ(text.rfind(R"({"initializationStatus":{"isInitializing":true,"secondsUntilReady":120,)", 0), 0u) << text;
  EXPECT_EQ(doc["initializationStatus"]["message"].asString(), "Predictions are being calculated. Please wait...");
  EXPECT_EQ(doc["learningStage"]["stageName"].asString(), "Pattern \"Discovery\"");
  EXPECT_EQ(doc["learningStage"]["stageDescription"].asString(), "line\nfeed");
  EXPECT_EQ(doc["learningStage"]["minutesUntilNextStage"].asInt(), 9);
  // The stage's confidence of 0.5, written as a percentage.
  EXPECT_EQ(doc["confidencePercentage"].asDouble(), 50.0);
  const Json::Value& p = doc["predictions"][0];
  EXPECT_EQ(p["componentType"].asString(), "Disk");
  EXPECT_EQ(p["componentName"].asString(), "Fast \"SSD\"");
  EXPECT_EQ(p["failureProbability"].asDouble(), 0.65);
  EXPECT_EQ(p["severity"].asString(), "High");
  EXPECT_EQ(p["recommendation"].asString(), "Schedule maintenance within 7 days");
  // The 7 days of the recommendation as hours, 7 x 24 = 168, written as a whole number without a
  // decimal point.
  EXPECT_NE(text.find(R"("timeToFailureHours":168,)"), std::string::npos) << text;
  EXPECT_EQ(doc["predictions"][1]["componentName"].asString(), "");
  // The first component of a type names it; the types in byte order.
  const Json::Value& names = doc["componentNames"];
  // Maker and model are joined by one space. If one is empty the other stands alone without a
  // stray space, and if both are empty the type itself is the name.
  EXPECT_EQ(names["GPU"].asString(), "Acme \"Pro\" X\\1");
  EXPECT_EQ(names["CPU"].asString(), "Fast Core");
  EXPECT_EQ(names["Storage"].asString(), "Maker");
  EXPECT_EQ(names["Motherboard"].asString(), "Motherboard");
  // The start of the value is part of the search text, so it is the entry in componentNames that
  // is found and not another mention of the type.
  EXPECT_LT(text.find("\"CPU\":\"Fast"), text.find("\"GPU\":\"Acme"));
  EXPECT_LT(text.find("\"GPU\":\"Acme"), text.find("\"Motherboard\":"));
  // Keys in their fixed order.
  std::size_t at = 0;
  for (const char* key : {"initializationStatus", "learningStage", "confidencePercentage", "systemHealth",
                          "predictions", "componentNames"}) {
    // Each search begins at the key found before, so a key that is out of order is not found. The
    // closing quote and colon keep componentName inside a prediction from matching componentNames.
    // The check must be fatal, as a failed find leaves no position to go on from.
    const std::size_t found = text.find(std::string("\"") + key + "\":", at);
    ASSERT_NE(found, std::string::npos) << key;
    at = found;
  }
}

// JSON has no NaN or infinity, so writing them as they are would make the whole document
// unreadable. The percentage is derived from the stage's confidence, so one NaN there must become
// null in two places.
TEST(HealthPredictionsTest, NonFiniteFiguresAreWrittenAsNull) {
  Bridge::LearningStageInfo stage;
  stage.confidenceLevel = std::numeric_limits<double>::quiet_NaN();
  PredictiveAlert alert = Alert("CPU", 0.2);
  alert.confidence = std::numeric_limits<double>::infinity();
  const Json::Value doc = ParseJson(BuildHealthPredictionsJson({}, false, 0, stage, {alert}));
  EXPECT_TRUE(doc["learningStage"]["confidenceLevel"].isNull());
  EXPECT_TRUE(doc["confidencePercentage"].isNull());
  EXPECT_TRUE(doc["predictions"][0]["confidence"].isNull());
  EXPECT_EQ(doc["initializationStatus"]["message"].asString(), "Ready");
}

class HealthPredictionsEngineTest : public Database::testing::FacadeTest {
 protected:
  // The order matters: the base class prepares the database access, then the file is opened and
  // the tables are created, and only then is the engine started.
  void SetUp() override {
    FacadeTest::SetUp();
    ASSERT_TRUE(db()->Initialize(DbFile()).success);
    ASSERT_TRUE(Database::DatabaseSchema::CreateAllTables());
    ASSERT_TRUE(engine_->Start());
  }
  // Stops and destroys the engine before the base class tears down its part, so the engine never
  // outlives what SetUp built for it.
  void TearDown() override {
    engine_->Stop();
    engine_.reset();
    FacadeTest::TearDown();
  }
  // Sends one batch in which only the CPU temperature can differ from zero, so whatever the engine
  // predicts beyond the quiet case comes from that value.
  void Feed(double cpu_temperature) {
    CHE::CHEEngine::TelemetryBatch batch;
    batch.timestamp = clock_.SteadyNanoseconds();
    for (const char* metric : {"utilization_percent", "temperature", "power_watts"}) {
      // Compares as a string, since metric is a plain char pointer and == on two pointers would
      // compare addresses.
      const double value = std::string(metric) == "temperature" ? cpu_temperature : 0.0;
      batch.metrics.push_back({"CPU", "Overall", metric, value});
    }
    batch.metrics.push_back({"Memory", "System", "utilization_percent", 0.0});
    batch.metrics.push_back({"GPU", "GPU0", "temperature", 0.0});
    engine_->ProcessTelemetryBatch(batch);
    // Waits until the engine has worked through the batch; without it the test could read the
    // state from before the feed.
    ASSERT_TRUE(engine_->WaitUntilDrained(60s));
  }

  // Must be declared before engine_: members are initialised in this order, so the clock exists
  // when the engine is created from it, and it is destroyed after the engine.
  ManualClock clock_;
  std::unique_ptr<CHE::CHEEngine> engine_ = CHE::CHEEngine::CreateForTesting(clock_);
};

TEST_F(HealthPredictionsEngineTest, AQuietEngineHasNothingToPredictAndIsGood) {
  Feed(0.0);
  const std::vector<PredictiveAlert> alerts = PredictionEnhancer::AnalyzeSystemHealth(*engine_);
  EXPECT_TRUE(alerts.empty());
  const CHE::CHEEngine::LearningPhaseInfo info = engine_->GetLearningPhaseInfo();
  const bool learning = PredictionEnhancer::IsInLearningPhase(info);
  // Checked on its own because the rating depends on it: with no alerts, an engine still learning
  // would be rated Checking and not Good.
  EXPECT_FALSE(learning);
  const Json::Value doc =
      ParseJson(BuildHealthPredictionsJson({}, learning, 0, PredictionEnhancer::StageInfo(info, 0s), alerts));
  EXPECT_EQ(doc["systemHealth"].asString(), "Good");
  EXPECT_TRUE(doc["predictions"].isArray() && doc["predictions"].empty());
}

TEST_F(HealthPredictionsEngineTest, AHotIdleCpuIsListedWithThePredictorsRiskAndNoTrace) {
  Feed(95.0);
  // Taken before the analysis, so that the count afterwards shows whether the analysis itself left
  // a track behind.
  const std::size_t tracks = engine_->GetEarlyWarnings().size() + engine_->GetActiveAlarms().size();
  const std::vector<PredictiveAlert> alerts = PredictionEnhancer::AnalyzeSystemHealth(*engine_);
  // Fatal, because front() on an empty vector is undefined.
  ASSERT_FALSE(alerts.empty());
  const PredictiveAlert& cpu = alerts.front();
  EXPECT_EQ(cpu.component_type, "CPU");
  // The CPU was fed under the name Overall, yet the alert carries the id CPU0.
  EXPECT_EQ(cpu.component_id, "CPU0");
  // Asks the predictor directly in report-only mode, so this call adds no track either. The exact
  // comparison below holds only if the alert passes the risk on without rounding.
  const double risk =
      engine_->PredictFailureIntelligent(engine_->GetCurrentMetrics(), "CPU", CHE::AnalysisMode::kReportOnly)
          .failure_probability;
  EXPECT_GT(risk, 0.0);
  EXPECT_EQ(cpu.probability, risk);
  // Severity depends on the risk, so the expected value comes from the factory; the confidence of
  // 0 given here plays no part in it.
  EXPECT_EQ(cpu.severity, PredictionEnhancer::MakePredictiveAlert("CPU", "CPU0", risk, 0).severity);
  EXPECT_EQ(cpu.confidence, engine_->GetLearningPhaseInfo().confidenceScore);
  for (const PredictiveAlert& a : alerts) EXPECT_NE(a.component_type, "Memory");  // nothing to forecast
  // A report: the decision manager holds no new track.
  EXPECT_EQ(engine_->GetEarlyWarnings().size() + engine_->GetActiveAlarms().size(), tracks);
  const Json::Value doc = ParseJson(BuildHealthPredictionsJson(
      {}, false, 0, PredictionEnhancer::StageInfo(engine_->GetLearningPhaseInfo(), 0s), alerts));
  EXPECT_EQ(doc["predictions"][0]["componentType"].asString(), "CPU");
  // Also exact: the risk must be written with enough digits to be read back as the same double.
  EXPECT_EQ(doc["predictions"][0]["failureProbability"].asDouble(), risk);
}

}  // namespace
}  // namespace Vantorix
