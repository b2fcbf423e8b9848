// The failure forecast on a real engine: the bare engine's proposal, the
// complete engine's pipeline candidate with the runs' series time, and the
// reports that only read.

#include <chrono>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "Core/che/che_engine.h"
#include "Core/che/lstm_autoencoder.h"
#include "Core/che/lstm_network.h"
#include "Core/che/system_state_detector.h"
#include "Core/shared-utils/program_data.h"
#include "lstm_test_support.h"
#include "support/che_db_test.h"

namespace Vantorix::CHE {
namespace {

using namespace std::chrono_literals;

// Runs the failure forecast inside a real engine backed by the test database, and checks both the
// prediction returned and the traces it leaves: pipeline rows, alerts, proposals and the LSTM's
// prediction count. The fixture's manual clock is given to the engine and the metrics, and moves
// only where a test advances it. One test strips the optional components to see the bare proposal,
// one steps the clock to follow a lasting reading through the pipeline, and one feeds telemetry
// and then asks for reports. Database counts are read once the write queue is drained.
StateMetrics HotCpu(const Clock& clock, double usage, double temperature) {
  StateMetrics m(clock);
  m.cpu_usage = usage;
  m.cpu_temperature = temperature;
  return m;
}

class FailureForecastEngineTest : public testing::CheDbTest {
 protected:
  // Components are removed before Initialize, so a bare engine comes up without them. The cloud
  // advice source is replaced by an empty one, and the final drain lets start-up writes land
  // before a test takes its first count.
  std::unique_ptr<CHEEngine> Engine(bool bare) {
    auto engine = CHEEngine::CreateForTesting(clock_);
    if (bare) engine->RemoveOptionalComponentsForTesting();
    EXPECT_TRUE(engine->Initialize(nullptr, db()));
    engine->DecisionManagerForTesting().SetCloudAdviceSource({});
    EXPECT_TRUE(queue()->WaitForDrain(10000));
    return engine;
  }
  void PastWarmUp() { clock_.Advance(91s); }
  // Drains the queue before counting. Otherwise a row still waiting to be written would be missed,
  // and a check that nothing was added could pass too early.
  long long PipelineRows() {
    EXPECT_TRUE(queue()->WaitForDrain(10000));
    return Count("che_alert_pipeline");
  }

  ManualClock clock_{Clock::WallTime(std::chrono::seconds(1700000000))};
};

TEST_F(FailureForecastEngineTest, AHotIdleCpuOnTheBareEngineIsACriticalProposal) {
  const auto engine = Engine(true);
  PastWarmUp();
  const FailurePrediction f = engine->PredictFailureIntelligent(HotCpu(clock_, 0, 95), "CPU");
  EXPECT_DOUBLE_EQ(f.failure_probability, 0.95);
  EXPECT_NEAR(f.confidence, 0.775, 1e-12);  // 5 degrees past the critical 90
  // The key joins component type, component id and metric; the forecast uses "CPU" for both of the
  // first two.
  const auto track = engine->DecisionManagerForTesting().TrackForTesting("CPU:CPU:failure_probability");
  ASSERT_TRUE(track);
  EXPECT_EQ(track->event.severity, 2);
  EXPECT_DOUBLE_EQ(track->event.value, 0.95);
  EXPECT_EQ(track->event.evidence, "Factors: High temperature during idle state");
  EXPECT_EQ(track->event.ttl_s, 43200);
  EXPECT_EQ(engine->DecisionManagerForTesting().ProposalsReceived(), 1);

  // Nothing to forecast for a disk here, and a report proposes nothing.
  const FailurePrediction disk = engine->PredictFailureIntelligent(HotCpu(clock_, 0, 95), "Disk");
  EXPECT_DOUBLE_EQ(disk.failure_probability, 0);
  EXPECT_EQ(disk.time_to_failure_hours, 8760);
  engine->PredictFailureIntelligent(HotCpu(clock_, 0, 95), "CPU", AnalysisMode::kReportOnly);
  EXPECT_EQ(engine->DecisionManagerForTesting().ProposalsReceived(), 1);
}

TEST_F(FailureForecastEngineTest, TheRunsSeriesTimeCarriesTheCandidatePastTheTemporalStage) {
  const auto engine = Engine(false);
  // Pins the state, because idle supplies the extra risk factor and the confidence limit that the
  // steps below rely on.
  engine->StateDetector()->SetStateForTesting(SystemState::IDLE);
  const long long before = PipelineRows();
  struct Step {
    std::chrono::seconds advance;
    double cpu_temperature;
    // A number names the stage that rejected the candidate, an empty string means it passed, and a
    // null pointer means the run writes no row at all.
    const char* rejected_at;  // the row's rejection stage
  };
  // A first sighting lasts 0 s (temporal stage) and is halved; 100 s on it
  // has lasted, and the confidence its reading measured (77.5 %) passes the
  // idle machine's 60 %: the strong finding stands. A run below 0.6 ends the
  // series, so the next sighting starts again.
  const Step steps[] = {{0s, 95, "4"}, {100s, 95, ""}, {100s, 50, nullptr}, {100s, 95, "4"}};
  // The expected total, raised by one for each step that should write a row, so an extra or
  // missing row fails at its own step.
  long long rows = before;
  for (const Step& s : steps) {
    clock_.Advance(s.advance);
    const FailurePrediction f = engine->PredictFailureIntelligent(HotCpu(clock_, 0, s.cpu_temperature), "CPU");
    if (!s.rejected_at) {
      EXPECT_EQ(PipelineRows(), rows);
      continue;
    }
    ASSERT_EQ(PipelineRows(), ++rows);
    const auto row =
        Rows("SELECT total_stages_passed, rejection_stage FROM che_alert_pipeline ORDER BY rowid DESC LIMIT 1");
    ASSERT_EQ(row.size(), 1u);
    if (std::string(s.rejected_at).empty()) {
      EXPECT_EQ(row[0][0], "7");
      EXPECT_DOUBLE_EQ(f.failure_probability, 0.95);
      EXPECT_NEAR(f.confidence, 0.775, 1e-12);
      continue;
    }
    EXPECT_EQ(row[0][1], s.rejected_at);
    // Halved by the pipeline, as its confidence.
    EXPECT_NEAR(f.failure_probability, 0.475, 1e-12);
    // The factors differ: the probability is cut by half, 0.95 to 0.475, the confidence by 0.6,
    // 0.775 to 0.465.
    EXPECT_NEAR(f.confidence, 0.775 * 0.6, 1e-12);
    EXPECT_EQ(f.warnings.back(), "Pipeline validation: monitoring required");
  }
}

TEST_F(FailureForecastEngineTest, AHundredReportsLeaveNoTrace) {
  // A trained LSTM, so the reports reach its scoring.
  LSTMAutoencoder model(CHEEngine::LstmConfig(), 5);
  model.Train(testing::PeriodicSequences(40, 20, 42, 5));
  // The model has to be on disk before Engine() brings the engine up; the IsTrained check stops
  // the test if it was not picked up.
  const std::filesystem::path file = GetProgramDataPath("Vantorix\\che_ai") / "lstm_model.dat";
  std::filesystem::create_directories(file.parent_path());
  vantorix::testing::WriteFile(file, model.SerializeModel());
  const auto engine = Engine(false);
  ASSERT_TRUE(engine->Lstm()->IsTrained());
  ASSERT_TRUE(engine->Start());
  CHEEngine::TelemetryBatch batch;
  batch.metrics = {{"CPU", "Overall", "utilization_percent", 90}, {"CPU", "Overall", "temperature", 95}};
  for (int i = 0; i < 30; ++i) engine->ProcessTelemetryBatch(batch);
  ASSERT_TRUE(engine->WaitUntilDrained(30s));
  PastWarmUp();
  ASSERT_DOUBLE_EQ(engine->GetCurrentMetrics().cpu_temperature, 95);

  // Taken after the batches are drained, so their own scoring and writes are already in these
  // figures and a later rise would belong to the reports.
  const std::int32_t predictions = engine->Lstm()->GetPredictionCount();
  const long long rows = PipelineRows();
  const long long alerts = Count("alerts");
  const std::int64_t proposals = engine->DecisionManagerForTesting().ProposalsReceived();
  std::string predictions_json;
  for (int i = 0; i < 100; ++i) {
    // An empty list would make the unchanged counts below meaningless, so the report must have
    // found something.
    EXPECT_NE(engine->GetBottlenecksJson(), R"({"bottlenecks":[]})");
    engine->GetDegradationJson();
    predictions_json = engine->GetPredictionsJson();
  }
  EXPECT_NE(predictions_json.find(R"("component_type":"CPU")"), std::string::npos) << predictions_json;
  EXPECT_EQ(engine->Lstm()->GetPredictionCount(), predictions);
  EXPECT_EQ(PipelineRows(), rows);
  EXPECT_EQ(Count("alerts"), alerts);
  EXPECT_EQ(engine->DecisionManagerForTesting().ProposalsReceived(), proposals);
  engine->Stop();
}

}  // namespace
}  // namespace Vantorix::CHE
