// The alert pipeline's stages as one table of candidates, then its rows in a
// real database and its suppression memory on a clock the test moves.

#include "Core/che/alert_pipeline.h"

#include <chrono>
#include <cmath>
#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "support/che_db_test.h"

namespace Vantorix::CHE::testing {
namespace {

using namespace std::chrono_literals;

// Passes every stage with the default configuration in state WORKING.
AnomalyContext Passing() {
  // Several values sit exactly on their limit: 2 signals, 10 seconds, 2 models and a confidence of
  // 50. Deviation and z-score lie a little above theirs, 20 against 15 and 2.0 against 1.5. A case
  // can therefore fail one chosen stage by a small change, and raising a default limit breaks many
  // cases at once.
  AnomalyContext c;
  c.anomaly_id = "anomaly-1";
  c.component_type = "CPU";
  c.component_id = "cpu0";
  c.metric_name = "utilization_percent";  // as the feed names a load
  c.current_value = 50.0;
  c.deviation_percent = 20.0;
  c.z_score = 2.0;
  c.correlated_signals = 2;
  c.system_state = 1;  // WORKING
  c.sustained_seconds = 10;
  c.agreeing_models = 2;
  c.total_models = 5;
  // Exactly what state WORKING asks for. Other states can ask for more, so a case that changes the
  // state and should still pass stage 6 has to raise this too.
  c.confidence = 50.0;
  return c;
}

// Exactly one of the result's three flags is set. In the table, a stop at stage 1 or 3 is ignored,
// and a stop at stage 2, 4, 5 or 6 is monitored.
enum class Outcome { kAlert, kMonitor, kIgnore };

// One row of the table: two edits, one to the passing candidate and one to the default
// configuration, then the expected result.
struct Case {
  const char* name;
  std::function<void(AnomalyContext&)> change;
  std::function<void(AlertPipelineConfig&)> configure;
  int stages_passed;
  // One more than stages_passed when a stage stops the run, but 1 when all pass. A value of 1 is
  // therefore ambiguous by itself: 0 stages passed means that stage 1 failed, 7 that an alert was
  // generated.
  int rejection_stage;
  Outcome outcome;
  std::string reason;
};

TEST(AlertPipelineStages, EdgeCases) {
  const auto none = [](AlertPipelineConfig&) {};
  const Case cases[] = {
      {"all stages pass", [](AnomalyContext&) {}, none, 7, 1, Outcome::kAlert, ""},
      {"deviation and z-score at their minimum pass",
       [](AnomalyContext& c) {
         // Both limits are inclusive: 15.0 and 1.5 are the smallest values that pass.
         c.deviation_percent = 15.0;
         c.z_score = 1.5;
       },
       none, 7, 1, Outcome::kAlert, ""},
      {"negative deviation counts by its size",
       [](AnomalyContext& c) {
         // The z-score is negative as well, so both comparisons have to use the absolute value.
         c.deviation_percent = -20.0;
         c.z_score = -2.0;
       },
       none, 7, 1, Outcome::kAlert, ""},
      {"deviation below the minimum, shown truncated", [](AnomalyContext& c) { c.deviation_percent = 14.9; }, none, 0,
       1, Outcome::kIgnore, "Insufficient deviation (14% deviation, z-score: 2.000000)"},
      {"z-score below the minimum", [](AnomalyContext& c) { c.z_score = 1.25; }, none, 0, 1, Outcome::kIgnore,
       "Insufficient deviation (20% deviation, z-score: 1.250000)"},
      {"one correlated signal", [](AnomalyContext& c) { c.correlated_signals = 1; }, none, 1, 2, Outcome::kMonitor,
       "Insufficient correlation (only 1 correlated signals, need 2)"},
      {"CPU load while compiling is normal",
       [](AnomalyContext& c) {
         // State 4 is COMPILING, where a CPU load of 85 is expected. The deviation stays at 20,
         // too small to override that.
         c.system_state = 4;
         c.current_value = 85.0;
       },
       none, 2, 3, Outcome::kIgnore, "Normal behavior for COMPILING state"},
      {"a deviation above 50 overrides the context",
       [](AnomalyContext& c) {
         c.system_state = 4;
         c.current_value = 85.0;
         c.deviation_percent = 60.0;
         // Past stage 3 the candidate still has to meet the confidence limit of its state, and 55
         // is enough for COMPILING. The strict case below stops at stage 3 and so needs no such
         // change.
         c.confidence = 55.0;
       },
       none, 7, 1, Outcome::kAlert, ""},
      {"strict context check ignores the deviation",
       [](AnomalyContext& c) {
         c.system_state = 4;
         c.current_value = 85.0;
         c.deviation_percent = 60.0;
       },
       [](AlertPipelineConfig& k) { k.context_check_strict = true; }, 2, 3, Outcome::kIgnore,
       "Normal behavior for COMPILING state"},
      {"GPU temperature while gaming is normal",
       [](AnomalyContext& c) {
         c.system_state = 2;
         c.component_type = "GPU";
         c.metric_name = "temperature";
         c.current_value = 75.0;
       },
       none, 2, 3, Outcome::kIgnore, "Normal behavior for GAMING state"},
      {"low usage while idle is normal",
       [](AnomalyContext& c) {
         c.system_state = 0;
         c.metric_name = "usage";
         c.current_value = 10.0;
       },
       none, 2, 3, Outcome::kIgnore, "Normal behavior for IDLE state"},
      {"names compare with their case",
       [](AnomalyContext& c) {
         c.system_state = 4;
         // The rule for compiling looks for "CPU", so "cpu" matches no rule and the same load of
         // 85 counts as abnormal. The run then reaches stage 6, hence the raised confidence.
         c.component_type = "cpu";
         c.current_value = 85.0;
         c.confidence = 55.0;
       },
       none, 7, 1, Outcome::kAlert, ""},
      {"caller's verdict where no rule applies",
       [](AnomalyContext& c) {
         // No context rule covers state 9, so the caller's expected_for_context decides, and the
         // state is named UNKNOWN in the reason.
         c.system_state = 9;
         c.expected_for_context = true;
       },
       none, 2, 3, Outcome::kIgnore, "Normal behavior for UNKNOWN state"},
      {"context check disabled", [](AnomalyContext& c) { c.expected_for_context = true; },
       [](AlertPipelineConfig& k) { k.context_check_enabled = false; }, 7, 1, Outcome::kAlert, ""},
      {"not sustained long enough", [](AnomalyContext& c) { c.sustained_seconds = 9; }, none, 3, 4, Outcome::kMonitor,
       "Not sustained (only 9 seconds, need 10)"},
      {"one agreeing model", [](AnomalyContext& c) { c.agreeing_models = 1; }, none, 4, 5, Outcome::kMonitor,
       "Insufficient ensemble agreement (1/5 models agree)"},
      {"no models at all fails cleanly",
       [](AnomalyContext& c) {
         // With no models the share of agreeing ones would be 0/0. The stage has to fail with an
         // ordinary message, and the loop below checks that its score is still finite.
         c.agreeing_models = 0;
         c.total_models = 0;
       },
       none, 4, 5, Outcome::kMonitor, "Insufficient ensemble agreement (0/0 models agree)"},
      {"agreement counted against zero models", [](AnomalyContext& c) { c.total_models = 0; }, none, 7, 1,
       Outcome::kAlert, ""},
      {"majority: 2 of 5 is not above 5/2", [](AnomalyContext&) {},
       [](AlertPipelineConfig& k) { k.require_majority = true; }, 4, 5, Outcome::kMonitor,
       "Insufficient ensemble agreement (2/5 models agree)"},
      {"majority: 3 of 5 passes", [](AnomalyContext& c) { c.agreeing_models = 3; },
       [](AlertPipelineConfig& k) { k.require_majority = true; }, 7, 1, Outcome::kAlert, ""},
      {"majority: 2 of 4 fails", [](AnomalyContext& c) { c.total_models = 4; },
       [](AlertPipelineConfig& k) { k.require_majority = true; }, 4, 5, Outcome::kMonitor,
       "Insufficient ensemble agreement (2/4 models agree)"},
      {"idle needs 60",
       [](AnomalyContext& c) {
         c.system_state = 0;
         // 55 is between the limits for WORKING, 50, and IDLE, 60, so only the state makes this
         // fail. The last case of the table uses the same candidate with state adaptation off and
         // passes.
         c.confidence = 55.0;
       },
       none, 5, 6, Outcome::kMonitor, "Confidence too low (55%, need 60%)"},
      {"gaming needs 55 and 55 is enough",
       [](AnomalyContext& c) {
         c.system_state = 2;
         c.confidence = 55.0;
       },
       none, 7, 1, Outcome::kAlert, ""},
      {"gaming below 55",
       [](AnomalyContext& c) {
         c.system_state = 2;
         // The comparison uses the full value and only the message cuts it to 54. Rounding there
         // would produce the puzzling "55%, need 55%".
         c.confidence = 54.9;
       },
       none, 5, 6, Outcome::kMonitor, "Confidence too low (54%, need 55%)"},
      {"a zero confidence never passes", [](AnomalyContext& c) { c.confidence = 0.0; }, none, 5, 6, Outcome::kMonitor,
       "Confidence too low (0%, need 50%)"},
      {"fixed threshold without state adaptation",
       [](AnomalyContext& c) {
         c.system_state = 0;
         c.confidence = 55.0;
       },
       [](AlertPipelineConfig& k) { k.state_adaptive_confidence = false; }, 7, 1, Outcome::kAlert, ""},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.name);
    AlertPipelineConfig config;
    test.configure(config);
    // A new pipeline for each case, because suppression remembers earlier alerts. Many cases share
    // component and metric, and with a shared pipeline the second one to pass would be stopped at
    // stage 7.
    AlertPipeline pipeline(config);
    AnomalyContext candidate = Passing();
    test.change(candidate);
    const PipelineResult result = pipeline.ProcessAnomaly(candidate);

    EXPECT_EQ(result.total_stages_passed, test.stages_passed);
    EXPECT_EQ(result.rejection_stage, test.rejection_stage);
    EXPECT_EQ(result.rejection_reason, test.reason);
    EXPECT_EQ(result.alert, test.outcome == Outcome::kAlert);
    EXPECT_EQ(result.monitor, test.outcome == Outcome::kMonitor);
    EXPECT_EQ(result.ignore, test.outcome == Outcome::kIgnore);
    EXPECT_EQ(result.anomaly_id, "anomaly-1");
    // The confidence is handed through unchanged on every outcome, even when the run stops before
    // stage 6.
    EXPECT_EQ(result.final_confidence, candidate.confidence);
    ASSERT_EQ(result.pipeline_id.size(), 16u);
    EXPECT_EQ(result.pipeline_id.find_first_not_of("0123456789abcdef"), std::string::npos);
    // The stages that ran, in order; the last one stopped the run unless all passed.
    const std::size_t ran = test.outcome == Outcome::kAlert ? 7u : static_cast<std::size_t>(test.stages_passed) + 1;
    // Has to be an ASSERT, since the loop below indexes up to this size. With 2 stages passed, 3
    // entries are expected: two that passed and the one that failed.
    ASSERT_EQ(result.stages.size(), ran);
    for (std::size_t i = 0; i < ran; ++i) {
      EXPECT_EQ(result.stages[i].stage, static_cast<int>(i) + 1);
      EXPECT_EQ(result.stages[i].passed, i < static_cast<std::size_t>(test.stages_passed));
    }
    // Stage 5 is at index 4 and exists only if the run got that far. Dividing by zero models would
    // leave a NaN or an infinity here.
    if (result.stages.size() >= 5) {
      EXPECT_TRUE(std::isfinite(result.stages[4].score));
    }
  }
}

TEST(AlertPipelineStages, PassedStagesWriteTheirMessages) {
  AlertPipeline pipeline;
  const PipelineResult result = pipeline.ProcessAnomaly(Passing());
  ASSERT_EQ(result.stages.size(), 7u);
  const char* expected[] = {"Significant deviation detected",
                            "2 correlated signals detected",
                            "Abnormal for current context",
                            "Sustained for 10 seconds",
                            "2/5 models agree",
                            "High confidence (50%)",
                            "Alert generated"};
  for (int i = 0; i < 7; ++i) EXPECT_EQ(result.stages[i].message, expected[i]);
  // The z-score's share, 2/5 = 0.4, is larger than the deviation's, 20/100 = 0.2, so it sets the
  // score.
  EXPECT_DOUBLE_EQ(result.stages[0].score, 0.4);  // max(2/5, 20/100)
  // Ten seconds give 10/120, about 0.083. Averaged with 1.0 that makes about 0.542.
  EXPECT_DOUBLE_EQ(result.stages[3].score, (10.0 / 120.0 + 1.0) * 0.5);
}

class AlertPipelineDb : public CheDbTest {};

TEST_F(AlertPipelineDb, EveryRunOfAnyOutcomeLeavesExactlyOneRow) {
  AlertPipeline pipeline;
  pipeline.SetDbHandler(db());
  int runs = 0;
  for (int i = 0; i < 3; ++i) {
    AnomalyContext alert = Passing();
    // Suppression goes by component and metric, so a new component id is enough to let each of the
    // three candidates alert.
    alert.component_id = "cpu" + std::to_string(i);  // not suppressed
    alert.anomaly_id = "it's " + std::to_string(i);  // text travels bound
    EXPECT_TRUE(pipeline.ProcessAnomaly(alert).alert);
    ++runs;
  }
  // This candidate repeats the component and metric of the loop's first run and is stopped at
  // stage 7, although its anomaly_id differs: the id plays no part in suppression.
  AnomalyContext repeat = Passing();
  repeat.component_id = "cpu0";
  EXPECT_EQ(pipeline.ProcessAnomaly(repeat).rejection_stage, 7);
  ++runs;
  AnomalyContext ignored = Passing();
  ignored.deviation_percent = 1.0;
  ignored.anomaly_id = "ignored";
  EXPECT_TRUE(pipeline.ProcessAnomaly(ignored).ignore);
  ++runs;
  AnomalyContext no_models = Passing();
  no_models.agreeing_models = 0;
  no_models.total_models = 0;
  no_models.anomaly_id = "no-models";
  EXPECT_TRUE(pipeline.ProcessAnomaly(no_models).monitor);
  ++runs;
  // Rows reach the database through the writer's queue, so counting before it has drained could
  // miss some.
  ASSERT_TRUE(queue()->WaitForDrain(10000));
  // Six runs: three alerts, one suppressed repeat, one ignored and one monitored candidate.
  EXPECT_EQ(Count("che_alert_pipeline"), runs);

  // A run that passed everything keeps rejection stage 1 and an empty reason.
  auto rows = Rows(
      "SELECT stage1_deviation, stage2_correlation, stage3_context, stage4_temporal, stage5_ensemble, "
      "stage6_confidence, stage7_generated, total_stages_passed, rejection_stage, rejection_reason, final_confidence, "
      "processing_time_ms >= 0, timestamp > 0 FROM che_alert_pipeline WHERE anomaly_id = 'it''s 1'");
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0], (std::vector<std::string>{"1", "1", "1", "1", "1", "1", "1", "7", "1", "", "50.0", "1", "1"}));

  rows = Rows(
      "SELECT stage1_deviation, stage2_correlation, stage3_context, stage7_generated, total_stages_passed, "
      "rejection_stage, rejection_reason FROM che_alert_pipeline WHERE anomaly_id = 'ignored'");
  ASSERT_EQ(rows.size(), 1u);
  // Stages that never ran are stored as 0, just like the one that failed. Only rejection_stage and
  // the reason tell which stage stopped the run.
  EXPECT_EQ(rows[0], (std::vector<std::string>{"0", "0", "0", "0", "0", "1",
                                               "Insufficient deviation (1% deviation, z-score: 2.000000)"}));
  rows = Rows(
      "SELECT stage4_temporal, stage5_ensemble, rejection_stage FROM che_alert_pipeline "
      "WHERE anomaly_id = 'no-models'");
  ASSERT_EQ(rows.size(), 1u);
  // Stage 4 passed and stage 5 failed, so the row for zero models is stored like that of any other
  // rejection.
  EXPECT_EQ(rows[0], (std::vector<std::string>{"1", "0", "5"}));
}

TEST_F(AlertPipelineDb, WithoutAHandlerTheResultStillReturnsAndNoRowIsQueued) {
  AlertPipeline pipeline;
  EXPECT_TRUE(pipeline.ProcessAnomaly(Passing()).alert);
  // Draining first makes the zero below meaningful: a row queued by mistake would have been
  // written by now.
  ASSERT_TRUE(queue()->WaitForDrain(10000));
  EXPECT_EQ(Count("che_alert_pipeline"), 0);
  EXPECT_EQ(LogLinesWith("[CHE SAVE] WARNING: db_handler_ is null, cannot save!"), 1);
}

TEST_F(AlertPipelineDb, IdenticalCandidatesAreSuppressedForTheWindow) {
  {
    ManualClock clock;
    AlertPipeline pipeline(clock);
    pipeline.SetDbHandler(db());
    EXPECT_TRUE(pipeline.ProcessAnomaly(Passing()).alert);
    // One second short of the 300 s window, so the repeat must still be held back.
    clock.Advance(299s);
    const PipelineResult second = pipeline.ProcessAnomaly(Passing());
    EXPECT_FALSE(second.alert);
    EXPECT_TRUE(second.monitor);
    EXPECT_EQ(second.total_stages_passed, 6);
    EXPECT_EQ(second.rejection_stage, 7);
    EXPECT_EQ(second.rejection_reason, "Alert suppressed (recent similar alert)");
    // Another metric of the same component is another key.
    AnomalyContext other = Passing();
    other.metric_name = "temperature";
    EXPECT_TRUE(pipeline.ProcessAnomaly(other).alert);
    // 300 s after the first alert its entry no longer suppresses.
    clock.Advance(1s);
    // The repeat suppressed at 299 s did not renew the entry. If it had, the window would start
    // again there and this run, 300 s after the first alert, would be suppressed as well.
    EXPECT_TRUE(pipeline.ProcessAnomaly(Passing()).alert);
  }
  {
    // A new clock and pipeline start with an empty memory. This time nothing is tried in between,
    // so the entry has to expire at exactly 300 s by its age alone.
    ManualClock clock;
    AlertPipeline pipeline(clock);
    pipeline.SetDbHandler(db());
    EXPECT_TRUE(pipeline.ProcessAnomaly(Passing()).alert);
    clock.Advance(300s);
    EXPECT_TRUE(pipeline.ProcessAnomaly(Passing()).alert);
  }
  ASSERT_TRUE(queue()->WaitForDrain(10000));
  // Both blocks write to the same database: four runs in the first and two in the second. All of
  // them generated an alert except the suppressed one, which leaves five.
  EXPECT_EQ(Count("che_alert_pipeline"), 6);
  EXPECT_EQ(Count("che_alert_pipeline WHERE stage7_generated = 1"), 5);
}

TEST_F(AlertPipelineDb, SuppressionOffGeneratesEveryRepeat) {
  AlertPipelineConfig config;
  config.suppression_enabled = false;
  AlertPipeline pipeline(config);
  pipeline.SetDbHandler(db());
  // The same component and metric three times in a row; with suppression on, the second would
  // already stop at stage 7.
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(pipeline.ProcessAnomaly(Passing()).alert);
}

}  // namespace
}  // namespace Vantorix::CHE::testing
