// Feedback learning: counting, patterns, analyses and recommendations as
// tables of verdicts, and the verdict and outcome rows on a real database
// with the component taken from the alert the verdict names.

#include "Core/che/feedback_learning.h"

#include <chrono>
#include <cmath>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "Core/che/che_decision_manager.h"
#include "Core/che/state_metrics.h"
#include "support/che_db_test.h"
#include "support/cpu_proposal.h"

namespace Vantorix::CHE {
namespace {

// Drives feedback learning from single verdicts to stored rows. Verdict builds records that go
// straight into ProcessFeedback, so the counting, pattern, analysis and recommendation tests need
// no database. AnalyzeFeedback turns the pending verdicts into an outcome with threshold
// adjustments and empties the queue, and ApplyLearning then takes that outcome. The database test
// enters through RecordFeedback instead, where the component and metric come from an alert
// submitted beforehand, and it must drain the write queue before it counts rows.
FeedbackRecord Verdict(int type, const std::string& component = "Unknown", const std::string& metric = "Unknown") {
  // Static, so ids stay distinct across all tests of the process. The offset keeps eight digits
  // after the prefix: the first id is FB10000001.
  static int next = 0;
  FeedbackRecord r;
  r.feedback_id = "FB" + std::to_string(10'000'000 + ++next);
  r.alert_id = "A";
  r.feedback_type = type;
  r.component_type = component;
  r.metric_name = metric;
  return r;
}

struct AnalysisCase {
  const char* name;
  // Verdict codes as the row names use them: 0 false positive, 1 true positive, 2 false negative,
  // 3 severity reported too low, 4 severity reported too high.
  std::vector<int> types;
  std::vector<std::string> adjustments;  // component/parameter/old->new/reason
  double fp_reduction;
  double fn_reduction;
};

// Flattens an adjustment into one string so that a whole list compares at once. fmt prints the
// shortest decimal that reads back as the same double, so 1.0 appears as 1 and a rounding error in
// a new value shows up as a mismatch.
std::string Describe(const LearningAdjustment& a) {
  return a.component + "/" + a.parameter + "/" + fmt::format("{}->{}", a.old_value, a.new_value) + "/" + a.reason;
}

TEST(FeedbackLearningTest, AnalysesOfVerdictsTakenTogether) {
  // Three false positives raise a component's multiplier from 1 to 1.1, while two false negatives
  // are enough to lower it to 0.9. Severity verdicts move one System threshold by 0.1 toward the
  // larger side; three against three cancel out.
  const AnalysisCase cases[] = {
      {"one false positive", {0}, {}, 0.0, 0.0},
      {"two false positives", {0, 0}, {}, 0.0, 0.0},
      {"three false positives",
       {0, 0, 0},
       {"CPU/threshold_multiplier/1->1.1/High false positive rate (3 reports)"},
       0.3,
       0.0},
      {"two false negatives", {2, 2}, {"CPU/threshold_multiplier/1->0.9/Missed issues (2 false negatives)"}, 0.0, 0.3},
      {"three and three severity", {3, 3, 3, 4, 4, 4}, {}, 0.0, 0.0},
      {"four too low, three too high",
       {3, 3, 3, 3, 4, 4, 4},
       {"System/severity_threshold/0.7->0.6/Users reporting higher severity than detected"},
       0.0,
       0.0},
      {"three too high",
       {4, 4, 4},
       {"System/severity_threshold/0.7->0.8/Users reporting lower severity than detected"},
       0.0,
       0.0},
      {"true positives only", {1, 1, 1, 1}, {}, 0.0, 0.0},
  };
  for (const AnalysisCase& c : cases) {
    SCOPED_TRACE(c.name);
    FeedbackLearning learning;
    // A fresh learner for each row keeps the counts apart; every verdict has the same component
    // and metric, so they fall into one group.
    for (int type : c.types) learning.ProcessFeedback(Verdict(type, "CPU", "utilization"));
    const LearningOutcome outcome = learning.AnalyzeFeedback();
    std::vector<std::string> got;
    for (const auto& a : outcome.adjustments) got.push_back(Describe(a));
    EXPECT_EQ(got, c.adjustments);
    EXPECT_NEAR(outcome.expected_fp_reduction, c.fp_reduction, 1e-12);
    EXPECT_NEAR(outcome.expected_fn_reduction, c.fn_reduction, 1e-12);
    // Every verdict looked at is listed, including those that led to no adjustment.
    EXPECT_EQ(outcome.feedback_ids.size(), c.types.size());
    EXPECT_EQ(outcome.outcome_id.size(), 10u);
    // Searching backwards from position 0 can match only at the start, so this tests the prefix;
    // with the length of 10, eight characters follow it.
    EXPECT_EQ(outcome.outcome_id.rfind("LO", 0), 0u);
    // The analysis itself counts one model update for each adjustment, before anything is applied.
    EXPECT_EQ(learning.GetStatistics().model_updates, static_cast<int>(c.adjustments.size()));
    EXPECT_EQ(learning.PendingCount(), 0u);
    // Nothing is left for a second analysis.
    const LearningOutcome again = learning.AnalyzeFeedback();
    EXPECT_TRUE(again.feedback_ids.empty());
    EXPECT_TRUE(again.adjustments.empty());
  }
}

TEST(FeedbackLearningTest, GroupsAreComponentsAndApplyingCountsAgain) {
  FeedbackLearning learning;
  for (const char* component : {"CPU", "GPU"}) {
    for (int i = 0; i < 3; ++i) learning.ProcessFeedback(Verdict(FALSE_POSITIVE, component, "temperature"));
  }
  // A single Disk verdict stays below the three needed. Were the groups formed by metric, all
  // seven temperature verdicts would fall together and the outcome would differ.
  learning.ProcessFeedback(Verdict(FALSE_POSITIVE, "Disk", "temperature"));
  const LearningOutcome outcome = learning.AnalyzeFeedback();
  ASSERT_EQ(outcome.adjustments.size(), 2u);
  EXPECT_EQ(outcome.adjustments[0].component, "CPU");
  EXPECT_EQ(outcome.adjustments[1].component, "GPU");
  EXPECT_DOUBLE_EQ(outcome.confidence_improvement, 0.1);
  learning.ApplyLearning(outcome);
  // Two updates from the analysis and two more from applying the same outcome.
  EXPECT_EQ(learning.GetStatistics().model_updates, 4);
  EXPECT_DOUBLE_EQ(learning.GetStatistics().avg_fp_reduction, 0.15);
}

TEST(FeedbackLearningTest, ComponentFiguresPatternsAndFactors) {
  FeedbackLearning learning;
  for (int i = 0; i < 3; ++i) learning.ProcessFeedback(Verdict(TRUE_POSITIVE, "Memory", "usage"));
  for (int i = 0; i < 3; ++i) learning.ProcessFeedback(Verdict(FALSE_POSITIVE, "Disk", "temperature"));
  const auto stats = learning.GetComponentStats();
  EXPECT_DOUBLE_EQ(stats.at("Memory").precision, 1.0);
  EXPECT_DOUBLE_EQ(stats.at("Memory").recall, 1.0);
  EXPECT_DOUBLE_EQ(stats.at("Memory").f1_score, 1.0);
  // Three false positives give a precision of 0/3. Recall has no true positives or false negatives
  // to divide by, 0/0, and is reported as 0 rather than NaN; so is the F1 score.
  EXPECT_DOUBLE_EQ(stats.at("Disk").precision, 0.0);
  EXPECT_DOUBLE_EQ(stats.at("Disk").recall, 0.0);
  EXPECT_DOUBLE_EQ(stats.at("Disk").f1_score, 0.0);

  const FeedbackStatistics s = learning.GetStatistics();
  EXPECT_EQ(s.total_feedback, 6);
  EXPECT_EQ(s.true_positives, 3);
  EXPECT_EQ(s.false_positives, 3);
  EXPECT_EQ(s.feedback_by_component.at("Disk"), 3);
  // The sign tells the direction: confirmed alerts raise a component's factor above zero, false
  // ones push it below.
  EXPECT_DOUBLE_EQ(s.component_factors.at("Memory"), 0.5);
  EXPECT_DOUBLE_EQ(s.component_factors.at("Disk"), -0.5);

  const auto patterns = learning.GetPatterns();
  // The reference points into the local copy above, which has to outlive it. The key joins
  // component and metric with an underscore.
  const FeedbackPattern& disk = patterns.at("Disk_temperature");
  EXPECT_EQ(disk.pattern_id, "PATDisk_temperature");
  EXPECT_EQ(disk.description, "Recurring issue with Disk temperature");
  EXPECT_EQ(disk.suggested_action, "Increase threshold for temperature");
  EXPECT_EQ(disk.occurrences, 3);
  EXPECT_NEAR(disk.confidence, 0.7, 1e-12);
  EXPECT_EQ(patterns.at("Memory_usage").suggested_action, "Review detection logic");

  // Both patterns were seen three times: priority 15 each, no component has 10 verdicts.
  const auto recommendations = learning.GenerateRecommendations();
  ASSERT_EQ(recommendations.size(), 2u);
  for (const auto& r : recommendations) EXPECT_DOUBLE_EQ(r.priority, 15.0);
}

TEST(FeedbackLearningTest, RecommendationsOfComponentFigures) {
  struct Case {
    const char* name;
    int tp, fp, fn;
    std::vector<std::string> expected;  // action (reason) priority, highest first
  } const cases[] = {
      {"fewer than ten", 0, 9, 0, {}},
      {"ten false positives",
       0,
       10,
       0,
       {"Retrain model|Accuracy below threshold (0%)|60", "Increase thresholds|High false positive rate|20"}},
      {"accuracy exactly 0.6", 6, 4, 0, {}},
      {"equal true and false positives", 5, 5, 0, {"Retrain model|Accuracy below threshold (50%)|10"}},
      {"accuracy 0.55", 11, 9, 0, {"Retrain model|Accuracy below threshold (55%)|5"}},
      {"low recall", 7, 0, 4, {"Decrease thresholds|Low recall rate|15"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FeedbackLearning learning;
    // Each verdict its own metric, so no pattern reaches three.
    int n = 0;
    // Captures n by reference, so metric names keep counting up across the three calls below and
    // no two verdicts share one.
    const auto add = [&](int type, int count) {
      for (int i = 0; i < count; ++i) learning.ProcessFeedback(Verdict(type, "CPU", "m" + std::to_string(n++)));
    };
    add(TRUE_POSITIVE, c.tp);
    add(FALSE_POSITIVE, c.fp);
    add(FALSE_NEGATIVE, c.fn);
    std::vector<std::string> got;
    for (const auto& r : learning.GenerateRecommendations()) {
      EXPECT_EQ(r.component, "CPU");
      // Rounded, not truncated: 0.6 - 0.55 falls slightly short of 0.05 in floating point, and a
      // cast alone would turn a priority of 5 into 4.
      got.push_back(r.action + "|" + r.reason + "|" + std::to_string(static_cast<int>(std::lround(r.priority))));
    }
    EXPECT_EQ(got, c.expected);
  }
  FeedbackLearning empty;
  EXPECT_TRUE(empty.GenerateRecommendations().empty());
  EXPECT_EQ(empty.GetStatistics().total_feedback, 0);
  EXPECT_TRUE(empty.GetStatistics().feedback_by_component.empty());
}

TEST(FeedbackLearningTest, MetricAtTheHeadOfTheDetails) {
  EXPECT_EQ(FeedbackLearning::MetricFromDetails("metric=cpu_usage, value=92.5, reference=85"), "cpu_usage");
  EXPECT_EQ(FeedbackLearning::MetricFromDetails("metric=temperature"), "temperature");
  // The metric counts only as the first entry; anywhere else the result is empty, as it is for
  // empty details. In the first example the name ends at the comma.
  EXPECT_EQ(FeedbackLearning::MetricFromDetails("value=1, metric=x"), "");
  EXPECT_EQ(FeedbackLearning::MetricFromDetails(""), "");
}

class FeedbackLearningDbTest : public testing::CheDbTest {};

TEST_F(FeedbackLearningDbTest, VerdictsOnAnAlarmRowCarryItsComponentAndAreStoredBound) {
  ManualClock clock;
  CheDecisionManager manager(clock);
  manager.SetDbHandler(db());
  ProposedEvent e = testing::CpuLoadProposal(clock, 0.8);
  e.value = 95;
  const Decision d = manager.SubmitProposal(e);
  // The verdicts below name this alert, so without an alarm the rest of the test would have
  // nothing to look up.
  ASSERT_EQ(d.tier, DecisionTier::alarm);

  FeedbackLearning learning(clock);
  learning.SetDbHandler(db());
  // The manual clock is never advanced, so the verdict and outcome rows must all carry exactly
  // this second.
  const std::int64_t before = clock.UnixSeconds();
  for (int i = 0; i < 3; ++i) learning.RecordFeedback(d.alert_id, FALSE_POSITIVE, "it's fine", 3);
  // An id that matches no alert, with quotes and a statement inside. Bound as a parameter it is
  // stored as plain text, and the component and metric stay Unknown.
  learning.RecordFeedback("no-such-alert'; DROP TABLE alerts; --", TRUE_POSITIVE, "", 3);
  const LearningOutcome outcome = learning.AnalyzeFeedback();
  ASSERT_EQ(outcome.adjustments.size(), 1u);
  EXPECT_EQ(outcome.adjustments[0].component, "CPU");
  EXPECT_EQ(outcome.adjustments[0].reason, "High false positive rate (3 reports)");
  learning.ApplyLearning(outcome);
  // Rows are written through a queue, so counting before it is empty could miss some.
  ASSERT_TRUE(queue()->WaitForDrain(20000));

  // Verdicts and outcomes share one table; a verdict row is told apart by its feedback_id. The
  // doubled quote is SQL's spelling of the single one in the comment.
  EXPECT_EQ(Count("feedback_learning WHERE feedback_id IS NOT NULL AND component_type = 'CPU' AND metric_name = "
                  "'cpu_usage' AND user_comment = 'it''s fine' AND timestamp = " +
                  std::to_string(before)),
            3);
  EXPECT_EQ(Count("feedback_learning WHERE alert_id = 'no-such-alert''; DROP TABLE alerts; --' AND component_type = "
                  "'Unknown' AND metric_name = 'Unknown'"),
            1);
  // The table still exists and holds the one submitted alert, so the text in the unknown id was
  // not run as SQL.
  EXPECT_EQ(Count("alerts"), 1);
  EXPECT_EQ(Count("feedback_learning WHERE outcome_id = '" + outcome.outcome_id +
                  "' AND adjustment_count = 1 AND validated = 0 AND timestamp = " + std::to_string(before)),
            1);
  EXPECT_EQ(LogLinesWith("[FEEDBACK LEARNING] Applied learning adjustment: CPU.threshold_multiplier from 1 to 1.1 "
                         "(High false positive rate (3 reports))"),
            1);
}

}  // namespace
}  // namespace Vantorix::CHE
