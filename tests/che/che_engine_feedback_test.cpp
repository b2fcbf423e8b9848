// The users' verdicts through the engine: stored against the alert's own
// component, counted into the measured detection accuracy, each analysed
// alone, and the recommendation lines.

#include <string>

#include <gtest/gtest.h>

#include "Core/che/che_engine.h"
#include "Core/che/state_metrics.h"
#include "support/che_engine_test.h"
#include "support/cpu_proposal.h"

namespace Vantorix::CHE {
namespace {

// Raises one CPU alarm through the engine's decision manager, then sends user verdicts by alert
// identifier and checks the rows, the statistics and the recommendation lines that follow. The
// fixture builds an initialised engine on top of the base set-up for each test and destroys it
// first on the way down. Rows reach the database through a queue, so a test waits for the drain
// before it counts them, while the statistics are read straight from the engine.
class CheEngineFeedbackTest : public testing::CheEngineTest {
 protected:
  void SetUp() override {
    CheEngineTest::SetUp();
    engine_ = Initialized();
  }
  void TearDown() override {
    engine_.reset();
    CheEngineTest::TearDown();
  }

  std::unique_ptr<CHEEngine> engine_;
};

TEST_F(CheEngineFeedbackTest, IncorrectVerdictsOnACpuAlarmAreStoredAndMeasured) {
  ProposedEvent e = testing::CpuLoadProposal(clock_, 0.8);
  e.value = 95;
  e.timestamp = WallTicks(clock_);
  const Decision d = engine_->DecisionManagerForTesting().SubmitProposal(e);
  ASSERT_EQ(d.tier, DecisionTier::alarm);
  EXPECT_DOUBLE_EQ(engine_->GetStatistics().detectionAccuracy, 1.0);  // no verdicts yet

  for (int i = 0; i < 3; ++i) engine_->SubmitAnomalyFeedback(d.alert_id, true);
  ASSERT_TRUE(queue()->WaitForDrain(20000));

  // The query matches the timestamp exactly, so the clock must not move between the verdicts and
  // this line.
  const std::string now = std::to_string(clock_.UnixSeconds());
  EXPECT_EQ(
      Count("feedback_learning WHERE alert_id = '" + d.alert_id +
            "' AND feedback_type = 0 AND component_type = 'CPU' AND metric_name = 'cpu_usage' AND timestamp = " + now),
      3);
  // Each verdict analysed alone: three outcomes, none with an adjustment.
  EXPECT_EQ(Count("feedback_learning WHERE outcome_id IS NOT NULL AND adjustment_count = 0"), 3);
  EXPECT_EQ(LogLinesWith("Applied learning adjustment"), 0);
  const CHEEngine::Statistics s = engine_->GetStatistics();
  EXPECT_DOUBLE_EQ(s.detectionAccuracy, 0.0);
  EXPECT_DOUBLE_EQ(s.falsePositiveRate, 1.0);

  // Three false positives and one confirmed alarm: 1 of 4 verdicts is right, hence 0.25.
  engine_->SubmitAnomalyFeedback(d.alert_id, false);
  EXPECT_DOUBLE_EQ(engine_->GetStatistics().detectionAccuracy, 0.25);
}

TEST_F(CheEngineFeedbackTest, TenFalsePositivesOfOneComponentBecomeRecommendationLines) {
  // No alert was raised under these identifiers, so all ten verdicts gather under the component
  // Unknown.
  for (int i = 0; i < 10; ++i) engine_->SubmitAnomalyFeedback("CHE_" + std::to_string(i), true);
  const auto lines = engine_->GetFeedbackRecommendations();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0], "Unknown: Retrain model (confidence: 90%)");
  EXPECT_EQ(lines[1], "Unknown: Increase threshold for Unknown (confidence: 100%)");  // pattern seen 10 times: 50
  EXPECT_EQ(lines[2], "Unknown: Increase thresholds (confidence: 80%)");
}

}  // namespace
}  // namespace Vantorix::CHE
