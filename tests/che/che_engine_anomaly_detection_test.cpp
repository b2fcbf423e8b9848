// The per-sample anomaly detection of the real engine: the deviation, the
// phase thresholds, the fallback's significance test, the combined decision
// that counts a sample when two detectors agree, the threshold rules'
// cooldowns on the engine's clock, and the counted anomaly's way into
// che_anomaly_memory.

#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "Core/che/ai_save_manager.h"
#include "Core/che/che_engine.h"
#include "support/che_db_test.h"
#include "support/wait_until.h"

namespace Vantorix::CHE {
namespace {

using namespace std::chrono_literals;

// The maximum and the recent values stay at their defaults. Tests of rules that read them must
// fill them in.
CHEEngine::ComponentBaseline Baseline(std::int32_t count, double mean, double std_dev) {
  CHEEngine::ComponentBaseline b;
  b.count = count;
  b.mean = mean;
  b.std_dev = std_dev;
  return b;
}

TEST(CheAnomalyDetectionTest, DeviationCases) {
  struct Case {
    CHEEngine::ComponentBaseline baseline;
    double value;
    double deviation;
  };
  // Under 10 values there is no deviation. With a spread of 0 it is the distance relative to the
  // size of the mean, 10 / 50 = 0.2, also for a negative mean. A mean close to 0 gives 0 instead
  // of a huge quotient. Otherwise the distance is counted in standard deviations: (65 - 50) / 5 =
  // 3.
  const Case cases[] = {
      {Baseline(9, 50, 5), 80, 0.0},     {Baseline(10, 50, 0), 60, 0.2}, {Baseline(10, -50, 0), -40, 0.2},
      {Baseline(10, 0.0005, 0), 5, 0.0}, {Baseline(10, 50, 5), 65, 3.0},
  };
  for (const Case& c : cases) {
    EXPECT_NEAR(CHEEngine::Deviation(c.value, c.baseline), c.deviation, 1e-12)
        << c.baseline.count << " " << c.baseline.mean << " " << c.value;
  }
}

TEST(CheAnomalyDetectionTest, ThresholdsByPhase) {
  // Phases outside the table take the nearest end: -1 acts like 0, and 7 like 4.
  const std::pair<int, double> cases[] = {{-1, 6.0}, {0, 6.0}, {1, 6.0}, {2, 4.5}, {3, 3.0}, {4, 2.4}, {7, 2.4}};
  for (const auto& [phase, threshold] : cases) {
    EXPECT_DOUBLE_EQ(CHEEngine::GetThresholdMultiplier("any", phase), threshold) << phase;
  }
}

TEST(CheAnomalyDetectionTest, FallbackSignificanceAtPhaseZero) {
  ManualClock clock;
  const auto engine = CHEEngine::CreateForTesting(clock);
  CHEEngine::TelemetryData load;
  load.component_type = "CPU";
  load.metric_name = "utilization_percent";
  load.value = 95;
  // The three records differ only in the metric name, which decides the rule that applies to them.
  CHEEngine::TelemetryData other = load;
  other.metric_name = "load";
  CHEEngine::TelemetryData heat = load;
  heat.metric_name = "temperature";
  CHEEngine::ComponentBaseline b = Baseline(100, 20, 5);
  // For the temperature case the limit is 1.1 x 90 = 99. The value of 95 stays below it, so even a
  // deviation of 9, above the 7.5 for gaming, is not significant.
  b.max = 90;
  CHEEngine::ComponentBaseline busy = b;
  // Three of these values lie above 80: 85, 90 and 95. The quiet list has only two, 85 and 95, and
  // its deviation is the same, so the recent values alone decide.
  busy.recent_values = {85, 90, 70, 60, 95};
  CHEEngine::ComponentBaseline quiet = b;
  quiet.recent_values = {85, 70, 60, 50, 95};
  struct Case {
    const char* name;
    // Held by reference, so the records must outlive the table. The baseline is a copy.
    const CHEEngine::TelemetryData& data;
    CHEEngine::ComponentBaseline baseline;
    double deviation;
    SystemState state;
    bool significant;
  };
  // The limits are strict and depend on the system state: 5 while working, 7.5 while gaming and 4
  // when idle. The first case has a deviation of 50, so only its 99 values, one short of a
  // hundred, can turn it down.
  const Case cases[] = {
      {"99 values", other, Baseline(99, 20, 5), 50, SystemState::WORKING, false},
      {"working above 5", other, b, 5.1, SystemState::WORKING, true},
      {"working at 5", other, b, 5.0, SystemState::WORKING, false},
      {"gaming needs 7.5", other, b, 7.4, SystemState::GAMING, false},
      {"gaming above 7.5", other, b, 7.6, SystemState::GAMING, true},
      {"idle above 4", other, b, 4.1, SystemState::IDLE, true},
      {"hot but within 1.1 x max while gaming", heat, b, 9, SystemState::GAMING, false},
      {"three of five recent above 80", load, busy, 6, SystemState::WORKING, true},
      {"two of five recent above 80", load, quiet, 6, SystemState::WORKING, false},
      {"fewer than five recent", load, b, 6, SystemState::WORKING, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(engine->IsSignificantDeviation(c.data, c.baseline, c.deviation, c.state), c.significant) << c.name;
  }
}

// Runs the whole engine on a manual clock against a test database. A test first sets scores or
// removes detectors, then calls Start, feeds samples and drains the queue before it reads any
// result, because the samples are worked off after Feed returns.
class CheDetectionPipelineTest : public testing::CheDbTest {
 protected:
  void SetUp() override {
    CheDbTest::SetUp();
    engine_->Initialize(nullptr, db());
    engine_->DecisionManagerForTesting().SetCloudAdviceSource({});
  }
  // The engine was given the database handler, so it is stopped and destroyed before the base
  // class takes the database down.
  void TearDown() override {
    engine_->Stop();
    engine_.reset();
    CheDbTest::TearDown();
  }
  // A failed assertion in this helper marks the test as failed but returns only from the helper;
  // the test body goes on.
  void Start() { ASSERT_TRUE(engine_->Start()); }
  void Drain() { ASSERT_TRUE(engine_->WaitUntilDrained(120s)); }
  void Feed(const char* type, const char* id, const char* metric, double value) {
    CHEEngine::TelemetryBatch batch;
    // One metric per batch, so every call counts as one sample.
    batch.metrics = {{type, id, metric, value}};
    engine_->ProcessTelemetryBatch(batch);
  }
  // 60 CPU loads alternating 9 and 11 %, then 80 %.
  void CpuJump() {
    // The values give a mean of 10 and a standard deviation of about 1, so the later 80 lies some
    // 70 deviations away.
    for (int i = 0; i < 60; ++i) Feed("CPU", "Overall", "utilization_percent", i % 2 == 0 ? 9 : 11);
    // All 60 loads must be learnt before the jump arrives.
    Drain();
    Feed("CPU", "Overall", "utilization_percent", 80);
    Drain();
  }

  // Declared before the engine, which is created from it: members are built in this order and
  // destroyed in reverse, so the clock outlives the engine.
  ManualClock clock_{Clock::WallTime(std::chrono::seconds(1700000000))};
  std::unique_ptr<CHEEngine> engine_ = CHEEngine::CreateForTesting(clock_);
};

TEST_F(CheDetectionPipelineTest, TwoAgreeingDetectorsCountTheJumpAndTheSaveStoresIt) {
  // This score is the second vote beside the deviation. With 0.0 in its place, the same jump is
  // not counted in TheJumpAloneIsNotCounted.
  engine_->SetNetworkScoreForTesting(0.6);
  Start();
  CpuJump();
  EXPECT_EQ(engine_->GetAnomaliesDetected(), 1);
  const auto history = engine_->GetAnomalyHistory();
  ASSERT_EQ(history.size(), 1u);
  // The key joins the type, the id and the metric with underscores.
  EXPECT_EQ(history[0].key, "CPU_Overall_utilization_percent");
  EXPECT_EQ(history[0].component, "CPU");
  EXPECT_EQ(history[0].metric, "utilization_percent");
  EXPECT_DOUBLE_EQ(history[0].value, 80);
  // The anomalous sample does not teach its contextual baseline.
  const auto snapshot = engine_->GetRecentAnomalies(100);
  ASSERT_EQ(snapshot.size(), 1u);
  EXPECT_EQ(snapshot[0].description,
            "Anomaly detected in CPU_Overall_utilization_percent context: " + history[0].context);

  const auto manager = engine_->SaveManager();
  ASSERT_TRUE(manager);
  manager->RequestSave(SaveType::ANOMALIES, true);
  // The save runs in the background, so the row is awaited for up to 30 s before its columns are
  // read.
  ASSERT_TRUE(vantorix::testing::WaitUntil([&] { return Count("che_anomaly_memory") == 1; }, 30s));
  EXPECT_EQ(Scalar("SELECT anomaly_type || '|' || primary_component FROM che_anomaly_memory"),
            "CPU_Overall_utilization_percent|CPU");
}

TEST_F(CheDetectionPipelineTest, TheLstmFindingNamesTheRecordItScoredNotTheBatchsLastRow) {
  engine_->SetLstmScoreForTesting(30.0);
  Start();
  // The collector's batches end with the last top process's rows.
  CHEEngine::TelemetryBatch batch;
  batch.metrics = {{"CPU", "Overall", "utilization_percent", 50},
                   {"Process", "kworker/0:1", "cpu_percent", 0},
                   {"Process", "kworker/0:1", "memory_mb", 0}};
  engine_->ProcessTelemetryBatch(batch);
  Drain();
  std::vector<std::string> lstm;
  for (const auto& a : engine_->GetPotentialAnomalies()) {
    // Other detectors may report on the same batch, so only the findings of this source are
    // compared.
    if (a.source == "LSTM_AUTOENCODER") lstm.push_back(a.component_type + "/" + a.component_id + "/" + a.metric_name);
  }
  // The score covers the machine's whole pattern, so the finding must not bear the name of the
  // process in the last row.
  EXPECT_EQ(lstm, std::vector<std::string>{"System/Overall/pattern"});
}

TEST_F(CheDetectionPipelineTest, TheJumpAloneIsNotCounted) {
  engine_->SetNetworkScoreForTesting(0.0);
  Start();
  CpuJump();
  EXPECT_EQ(engine_->GetAnomaliesDetected(), 0);
  EXPECT_TRUE(engine_->GetAnomalyHistory().empty());
}

TEST_F(CheDetectionPipelineTest, WithoutTheDetectorNothingIsFlaggedOrReported) {
  engine_->SetNetworkScoreForTesting(0.6);
  engine_->RemoveDetectorsForTesting(true, false);
  Start();
  CpuJump();
  // Twenty samples above 50 also set off the periodic runs, which shows that the filter below
  // leaves out their reports and nothing else.
  for (int i = 0; i < 20; ++i) Feed("Memory", "RAM", "utilization_percent", 80);
  Drain();
  EXPECT_EQ(engine_->GetAnomaliesDetected(), 0);
  // The periodic whole-machine runs (every 20 samples above 50) report on
  // their own; nothing comes from the sample's detection.
  std::vector<std::string> detected;
  for (const auto& a : engine_->GetPotentialAnomalies()) {
    if (a.source != "BOTTLENECK_ANALYZER" && a.source != "FAILURE_PREDICTOR" && a.source != "DEGRADATION_SCORER") {
      detected.push_back(a.source + ": " + a.description);
    }
  }
  EXPECT_TRUE(detected.empty()) << ::testing::PrintToString(detected);
}

TEST_F(CheDetectionPipelineTest, FallbackWithoutACombinerNeedsAHundredValues) {
  // The flags choose what is removed: here the combiner goes and the detector stays, the reverse
  // of the test above.
  engine_->RemoveDetectorsForTesting(false, true);
  Start();
  CpuJump();  // 61 values: the fallback's significance test needs 100
  EXPECT_EQ(engine_->GetAnomaliesDetected(), 0);
}

TEST_F(CheDetectionPipelineTest, RuleCooldownsAreKeyedAndLastSixtySeconds) {
  Start();
  // 64 batches in all: under 100 samples no LSTM score joins in.
  for (int i = 0; i < 30; ++i) {
    Feed("CPU", "Overall", "temperature", i % 2 == 0 ? 59 : 61);
    Feed("GPU", "GPU0", "temperature", i % 2 == 0 ? 49 : 51);
  }
  Drain();
  // Lists the component types in the order of the reports, so the checks below cover the order as
  // well as the number.
  const auto thermal = [&] {
    std::vector<std::string> sources;
    for (const auto& a : engine_->GetPotentialAnomalies()) sources.push_back(a.component_type);
    return sources;
  };
  Feed("CPU", "Overall", "temperature", 67);
  // The sample must be handled before the clock moves, or its report and its cooldown would start
  // at the later time.
  Drain();
  clock_.Advance(30s);
  Feed("GPU", "GPU0", "temperature", 56);  // its own key
  // Only 30 s after the report of 67, so the same key is still held and this sample adds no entry.
  Feed("CPU", "Overall", "temperature", 67.5);
  Drain();
  EXPECT_EQ(thermal(), (std::vector<std::string>{"CPU", "GPU"}));
  clock_.Advance(30s);  // 60 s after the first report: the key is free again
  Feed("CPU", "Overall", "temperature", 68);
  Drain();
  EXPECT_EQ(thermal(), (std::vector<std::string>{"CPU", "GPU", "CPU"}));
  const auto kept = engine_->GetPotentialAnomalies();
  EXPECT_EQ(kept[0].source, "Thermal");
  EXPECT_EQ(kept[0].metric_name, "temperature");
  // The clock's starting value: reports are stamped by the engine's clock and not by real time.
  EXPECT_EQ(kept[0].timestamp, 1700000000);
  EXPECT_EQ(kept[0].anomaly_id.rfind("CHE_", 0), 0u);
}

}  // namespace
}  // namespace Vantorix::CHE
