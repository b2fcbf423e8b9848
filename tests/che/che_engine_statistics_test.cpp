// The engine's statistics, learning-phase record, learning stages and the
// alert pipeline's per-stage counts.

#include <chrono>
#include <string>

#include <gtest/gtest.h>

#include "Core/che/che_engine.h"
#include "Core/che/lstm_statistics.h"
#include "Core/che/pattern_memory.h"
#include "support/che_db_test.h"

namespace Vantorix::CHE {
namespace {

using namespace std::chrono_literals;

// Pins the values shown before any sample arrives. Several are deliberate start figures and not
// zeros, so code that displays them must not take a non-zero value as proof of activity.
TEST(CheStatisticsTest, AFreshEngineAnswersFromZeroSamples) {
  ManualClock clock;
  const auto engine = CHEEngine::CreateForTesting(clock);
  const CHEEngine::Statistics s = engine->GetStatistics();
  EXPECT_EQ(s.totalSamplesProcessed, 0);
  // The starting point of a figure that falls as samples arrive: after 750 of them it is 0.5 -
  // 0.0075 = 0.4925.
  EXPECT_DOUBLE_EQ(s.neuralNetworkError, 0.5);
  EXPECT_DOUBLE_EQ(s.detectionAccuracy, 1.0);
  EXPECT_DOUBLE_EQ(s.falsePositiveRate, 0.0);
  EXPECT_DOUBLE_EQ(s.processingTimeMs, 0.0);  // nothing measured yet
  EXPECT_GE(s.memoryUsageMB, 0.0);
  // The LSTM exists from the engine's creation: its figures before any
  // prediction, the first training 120 samples away.
  EXPECT_DOUBLE_EQ(s.lstmLearningRate, 0.01);
  // Follows from the rule for a first call, loss x 0.1: with the untrained loss of 0.5 that is
  // 0.05.
  EXPECT_DOUBLE_EQ(s.lstmGradientNorm, 0.05);
  EXPECT_EQ(s.lstmProcessedSamples, 0);
  EXPECT_FALSE(s.isTraining);
  EXPECT_EQ(s.samplesUntilNextTraining, 120);
  // The evolving network exists from the engine's creation: its figure.
  EXPECT_DOUBLE_EQ(s.nnTrainingError, 0.1);
  EXPECT_EQ(s.nnEpochsCompleted, 0);
  EXPECT_EQ(s.trainingBatchSize, 32);

  const CHEEngine::LearningPhaseInfo info = engine->GetLearningPhaseInfo();
  EXPECT_EQ(info.phase, "Initial Learning");
  EXPECT_EQ(info.phaseNumber, 0);
  EXPECT_DOUBLE_EQ(info.learningProgress, 0.0);
  EXPECT_DOUBLE_EQ(info.confidenceScore, 0.0);
  // Not active while no sample has been taken, although the phase already has its name and number;
  // after 750 samples the flag is true.
  EXPECT_FALSE(info.isActive);
  EXPECT_TRUE(info.pipelineEnabled);
  EXPECT_TRUE(info.neuralExpansionEnabled);
  EXPECT_DOUBLE_EQ(info.growthThreshold, 0.22);
  EXPECT_DOUBLE_EQ(info.pruneThreshold, 0.01);
  EXPECT_EQ(info.growthCooldownMs, 5000);
  EXPECT_EQ(info.minNeuronAgeCycles, 500);
  EXPECT_EQ(info.warmupPredictions, 500);
  EXPECT_FALSE(info.tuningEnabled);
  // These are seconds of the steady clock, not Unix time, so the value cannot be shown as a date.
  EXPECT_EQ(info.lastUpdateTime,
            std::chrono::duration_cast<std::chrono::seconds>(clock.SteadyNow().time_since_epoch()).count());

  const CHEEngine::LearningStages stages = engine->GetLearningStages();
  // All five stages are listed from the start, and the first one counts as in progress before any
  // sample.
  ASSERT_EQ(stages.stages.size(), 5u);
  EXPECT_EQ(stages.currentPhase, "Initial Learning");
  EXPECT_EQ(stages.stages[0].status, "In Progress");
  EXPECT_EQ(stages.stages[4].status, "Pending");
  EXPECT_EQ(stages.stages[4].name, "Continuous Refinement");
  EXPECT_EQ(stages.stages[4].samplesRequired, 20000);
  EXPECT_DOUBLE_EQ(stages.overallProgress, 0.0);
}

// Puts patterns straight into the pattern memory, without learning them from samples, to show that
// the statistics take their count from there.
TEST(CheStatisticsTest, LearnedPatternsAreCounted) {
  const auto engine = CHEEngine::CreateForTesting();
  EXPECT_EQ(engine->GetStatistics().totalPatternsLearned, 0);
  for (int i = 0; i < 3; ++i) {
    ActivityPattern p;
    // Different ids, so the three patterns cannot be taken for one another.
    p.pattern_id = "activity_" + std::to_string(i);
    engine->Patterns()->AddActivityPatternForTesting(std::move(p));
  }
  EXPECT_EQ(engine->GetStatistics().totalPatternsLearned, 3);
}

// Checks the countdown to the next training and its log line as a pure calculation, with no engine
// involved.
TEST(CheStatisticsTest, LstmFiguresFollowTheTrainingSchedule) {
  struct Case {
    std::int64_t total, last_training;
    bool training;
    std::int32_t until;
    std::string log;
  };
  // The first training is due at 120, so 99 samples leave 21. Later the distance varies: 1200
  // leads to 1700, 500 on, but 800 leads to 1100, 300 on. A date already passed gives 0 and never
  // a negative number, as for 150 with no training yet. The log line appears for 49 but not for
  // 50, nor for 0, and the training flag changes neither figure.
  const std::vector<Case> cases = {
      {0, 0, false, 120, ""},
      {99, 0, true, 21, "[CHE] First LSTM training in 21 samples (current: 99, training at: 120)"},
      {110, 0, false, 10, "[CHE] First LSTM training in 10 samples (current: 110, training at: 120)"},
      {150, 0, false, 0, ""},
      {150, 0, true, 0, ""},
      {1650, 1200, false, 50, ""},
      {1651, 1200, false, 49, "[CHE] Next LSTM training in 49 samples (current: 1651, training at: 1700)"},
      {900, 800, false, 200, ""},
      {6000, 5000, false, 0, ""},
  };
  for (const Case& c : cases) {
    // The trend remembers what was logged last, so each case gets its own; a shared one could let
    // an earlier case silence a later one.
    LstmTrend trend;
    const LstmFigures f = ComputeLstmFigures({0, c.training, 0.0, 0}, c.total, c.last_training, trend);
    EXPECT_EQ(f.samples_until_next_training, c.until) << c.total;
    EXPECT_EQ(f.log_line, c.log) << c.total;
  }
  // Logged once per figure; a figure above 50 lets the next one log again.
  LstmTrend trend;
  EXPECT_FALSE(ComputeLstmFigures({}, 1651, 1200, trend).log_line.empty());
  EXPECT_TRUE(ComputeLstmFigures({}, 1651, 1200, trend).log_line.empty());
  // Right after a training at 1200 there are 500 samples to go. That is above 50 and clears the
  // memory, so the 49 of the next line is logged a second time.
  EXPECT_TRUE(ComputeLstmFigures({}, 1200, 1200, trend).log_line.empty());
  EXPECT_FALSE(ComputeLstmFigures({}, 1651, 1200, trend).log_line.empty());
}

// The calls share one trend and must stay in this order, since the gradient depends on what the
// call before left in it.
TEST(CheStatisticsTest, LstmLossAndGradientAreDeterministic) {
  LstmTrend trend;
  const LstmFigures first = ComputeLstmFigures({10, false, 0.85, 0}, 500, 0, trend);
  // The loss is what is missing from 0.85 to 1, and the reconstruction error is half of it.
  EXPECT_DOUBLE_EQ(first.training_loss, 0.15);
  EXPECT_DOUBLE_EQ(first.reconstruction_error, 0.075);
  EXPECT_DOUBLE_EQ(first.gradient_norm, 0.015);  // first call: loss x 0.1
  const LstmFigures training = ComputeLstmFigures({10, true, 0.85, 3}, 500, 0, trend);
  // While training, the gradient follows another formula: 0.15 x 0.001 x 10 = 0.0015. The same
  // inputs again give 0, because nothing has changed since the last call.
  EXPECT_DOUBLE_EQ(training.gradient_norm, 0.15 * 0.001 * 10);
  EXPECT_DOUBLE_EQ(ComputeLstmFigures({10, true, 0.85, 3}, 500, 0, trend).gradient_norm, 0.0);
  const LstmFigures untrained = ComputeLstmFigures({0, false, 0.0, 3}, 500, 0, trend);
  // With a zero first field the loss is the fixed 0.5 and not 1 - 0.0 = 1.
  EXPECT_DOUBLE_EQ(untrained.training_loss, 0.5);
  // Outside training the gradient is the change in loss since the previous call, 0.5 - 0.15 =
  // 0.35. The tolerance allows for rounding in that subtraction.
  EXPECT_NEAR(untrained.gradient_norm, 0.35, 1e-12);
  EXPECT_NEAR(untrained.learning_rate, 0.01 * std::exp(-0.005), 1e-15);
}

class CheEngineFiguresTest : public testing::CheDbTest {
 protected:
  // The engine is stopped and destroyed before the base class tears down its part, so no
  // background work is left running while that happens.
  void TearDown() override {
    engine_->Stop();
    engine_.reset();
    CheDbTest::TearDown();
  }
  // Each batch holds one metric, so the number of batches is the number of samples. Returning only
  // once the queue is drained makes the counts final. The helper returns void because the ASSERT
  // macros need that.
  void Feed(int batches) {
    ASSERT_TRUE(engine_->Start());
    CHEEngine::TelemetryBatch batch;
    batch.metrics.push_back({"CPU", "Overall", "utilization_percent", 20.0});
    for (int i = 0; i < batches; ++i) engine_->ProcessTelemetryBatch(batch);
    ASSERT_TRUE(engine_->WaitUntilDrained(std::chrono::seconds(60)));
  }
  // Takes one character per stage column, '1' for passed. The string must have exactly seven, as
  // the statement has eight placeholders and the first is the timestamp. The age counts back from
  // the manual clock.
  void InsertPipelineRow(std::int64_t age_seconds, const std::string& stages) {
    Database::DbParams params{clock_.UnixSeconds() - age_seconds};
    // The comparison yields a bool; the cast makes it an integer 0 or 1 for the database
    // parameter.
    for (char c : stages) params.emplace_back(std::int64_t{c == '1'});
    ASSERT_TRUE(db()->ExecuteBound("INSERT INTO che_alert_pipeline (timestamp, anomaly_id, stage1_deviation, "
                                   "stage2_correlation, stage3_context, stage4_temporal, stage5_ensemble, "
                                   "stage6_confidence, stage7_generated) VALUES (?, 'a', ?, ?, ?, ?, ?, ?, ?)",
                                   params)
                    .success);
  }

  ManualClock clock_;
  std::unique_ptr<CHEEngine> engine_ = CHEEngine::CreateForTesting(clock_);
};

// The first phase takes 500 samples, which leaves 250 of the 750 for the second, whose quota is
// 2000.
TEST_F(CheEngineFiguresTest, StagesAndPhaseRecordFollowTheSamples) {
  Feed(750);
  EXPECT_EQ(engine_->GetLearningPhase(), 1);
  const CHEEngine::LearningPhaseInfo info = engine_->GetLearningPhaseInfo();
  EXPECT_EQ(info.phase, "Pattern Discovery");
  EXPECT_DOUBLE_EQ(info.learningProgress, 250.0 / 2000.0);
  // Progress of 0.125 within the phase adds 0.025 to a base of 0.2, which gives 0.225.
  EXPECT_DOUBLE_EQ(info.confidenceScore, 250.0 / 2000.0 * 0.2 + 0.2);
  EXPECT_TRUE(info.isActive);
  const CHEEngine::LearningStages stages = engine_->GetLearningStages();
  EXPECT_EQ(stages.stages[0].status, "Completed");
  // A completed stage reports its own quota, not the total of 750.
  EXPECT_EQ(stages.stages[0].samplesCollected, 500);
  EXPECT_DOUBLE_EQ(stages.stages[0].progress, 100.0);
  EXPECT_EQ(stages.stages[1].status, "In Progress");
  EXPECT_EQ(stages.stages[1].samplesCollected, 250);
  // Stage progress is a percentage, whereas learningProgress above is a fraction: 12.5 here is the
  // same state as 0.125 there.
  EXPECT_DOUBLE_EQ(stages.stages[1].progress, 12.5);
  EXPECT_EQ(stages.stages[2].status, "Pending");
  // The mean over all five stages, pending ones as 0: (100 + 12.5) / 5.
  EXPECT_DOUBLE_EQ(stages.overallProgress, 22.5);

  const CHEEngine::Statistics s = engine_->GetStatistics();
  EXPECT_EQ(s.totalSamplesProcessed, 750);
  EXPECT_DOUBLE_EQ(s.neuralNetworkError, 0.5 - 750.0 / 100000.0);
  EXPECT_GT(s.processingTimeMs, 0.0);  // measured
  EXPECT_DOUBLE_EQ(s.averageConfidence, info.confidenceScore);
}

TEST_F(CheEngineFiguresTest, PipelineStageCountsOfTheWindowInOneQuery) {
  // Each row is an anomaly that got as far as its last 1. Six of the seven pass the first stage,
  // five the second, four the third. No row stops right after the temporal stage, so the ensemble
  // stage passes all three it gets.
  for (const char* row : {"1111111", "1111110", "1111100", "1110000", "1100000", "1000000", "0000000"}) {
    InsertPipelineRow(60, row);
  }
  InsertPipelineRow(2 * 3600, "1111111");  // outside the hour
  const CHEEngine::AlertPipelineStats stats = engine_->GetAlertPipelineStats(1);
  EXPECT_EQ(stats.timeWindowSeconds, 3600);
  EXPECT_EQ(stats.totalProcessed, 7);
  ASSERT_EQ(stats.stages.size(), 7u);
  struct Expected {
    const char* name;
    int processed, passed;
  };
  // What a stage processed is what the stage before it passed; only the first one sees all seven
  // rows.
  const Expected expected[] = {{"Deviation", 7, 6}, {"Correlation", 6, 5}, {"Context", 5, 4},        {"Temporal", 4, 3},
                               {"Ensemble", 3, 3},  {"Confidence", 3, 2},  {"Alert Generated", 2, 1}};
  for (std::size_t k = 0; k < 7; ++k) {
    const auto& stage = stats.stages[k];
    EXPECT_EQ(stage.name, expected[k].name);
    EXPECT_EQ(stage.processed, expected[k].processed) << stage.name;
    EXPECT_EQ(stage.passed, expected[k].passed) << stage.name;
    EXPECT_EQ(stage.rejected, expected[k].processed - expected[k].passed) << stage.name;
    EXPECT_DOUBLE_EQ(stage.passRate, 100.0 * expected[k].passed / expected[k].processed) << stage.name;
  }
  EXPECT_EQ(stats.alertsGenerated, 1);
  // One alert from seven rows: about 85.7 % rejected.
  EXPECT_DOUBLE_EQ(stats.rejectionRate, (1.0 - 1.0 / 7.0) * 100.0);
  // The wider window also takes in the row that is two hours old.
  EXPECT_EQ(engine_->GetAlertPipelineStats(24).totalProcessed, 8);
  EXPECT_EQ(engine_->GetAlertPipelineStats(24).timeWindowSeconds, 86400);
}

// An empty table still lists all seven stages. The pass rates are 0 instead of a division by zero,
// and no alert out of no rows counts as 100 % rejected.
TEST_F(CheEngineFiguresTest, NoPipelineRowsRejectEverything) {
  const CHEEngine::AlertPipelineStats stats = engine_->GetAlertPipelineStats(1);
  ASSERT_EQ(stats.stages.size(), 7u);
  for (const auto& stage : stats.stages) {
    EXPECT_EQ(stage.processed, 0);
    EXPECT_DOUBLE_EQ(stage.passRate, 0.0);
  }
  EXPECT_EQ(stats.totalProcessed, 0);
  EXPECT_DOUBLE_EQ(stats.rejectionRate, 100.0);
}

// No database is set up here. An empty stage list tells this apart from an empty table, which
// gives seven stages of zeros; the window length is filled in either way.
TEST(CheStatisticsTest, AClosedDatabaseGivesNoStages) {
  const auto engine = CHEEngine::CreateForTesting();
  const CHEEngine::AlertPipelineStats stats = engine->GetAlertPipelineStats(1);
  EXPECT_TRUE(stats.stages.empty());
  EXPECT_EQ(stats.totalProcessed, 0);
  EXPECT_EQ(stats.timeWindowSeconds, 3600);
}

}  // namespace
}  // namespace Vantorix::CHE
