// The per-sample pipeline's first stages: keys and running statistics with
// their long-run limits, the checks every 30 samples, the gated steps once
// per multiple, and the seasonal temperature baselines.

#include <chrono>
#include <cmath>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "Core/che/che_decision_manager.h"
#include "Core/che/che_engine.h"
#include "che/che_db_test_support.h"

namespace Vantorix::CHE {
namespace {

using namespace std::chrono_literals;

CHEEngine::TelemetryBatch OneMetric(const std::string& metric, double value) {
  CHEEngine::TelemetryBatch batch;
  batch.metrics.push_back({"CPU", "Overall", metric, value});
  return batch;
}

TEST(CheSanitizeNameTest, CutsDropsAndReplaces) {
  EXPECT_EQ(CHEEngine::SanitizeName("CPU", 256), "CPU");
  EXPECT_EQ(CHEEngine::SanitizeName("it's \"a\";b\\c", 256), "it_s _a__b_c");
  EXPECT_EQ(CHEEngine::SanitizeName("a\x01\xc3\xa9z", 256), "az");
  EXPECT_EQ(CHEEngine::SanitizeName("\x01\x02", 256), "unknown");
  EXPECT_EQ(CHEEngine::SanitizeName("", 256), "unknown");
  EXPECT_EQ(CHEEngine::SanitizeName(std::string(300, 'x'), 256), std::string(256, 'x'));
}

TEST(CheDecisionKeyTest, JoinsThePartsUnchanged) {
  ProposedEvent e;
  e.component_type = "Disk";
  e.component_id = "C:";
  e.metric_name = "temperature";
  EXPECT_EQ(MakeDecisionKey(e), "Disk:C::temperature");
  e.component_type = "CPU";
  e.component_id = "Core3";
  e.metric_name = "usage";
  EXPECT_EQ(MakeDecisionKey(e), "CPU:Core3:usage");
}

class ChePipelineTest : public testing::CheDbTest {
 protected:
  void SetUp() override {
    CheDbTest::SetUp();
    ASSERT_TRUE(engine_->Start());
  }
  void TearDown() override {
    engine_->Stop();
    engine_.reset();
    CheDbTest::TearDown();
  }
  void Drain() { ASSERT_TRUE(engine_->WaitUntilDrained(120s)); }

  ManualClock clock_;
  std::unique_ptr<CHEEngine> engine_ = CHEEngine::CreateForTesting(clock_);
};

TEST_F(ChePipelineTest, RunningStatisticsOfOneStream) {
  engine_->ProcessTelemetryBatch(OneMetric("utilization_percent", 10));
  Drain();
  auto b = engine_->GetMetricBaseline("CPU_Overall_utilization_percent");
  ASSERT_TRUE(b.has_value());
  EXPECT_DOUBLE_EQ(b->mean, 10);
  EXPECT_DOUBLE_EQ(b->std_dev, 0);
  EXPECT_DOUBLE_EQ(b->min, 10);
  EXPECT_DOUBLE_EQ(b->max, 10);
  EXPECT_EQ(b->count, 1);
  engine_->ProcessTelemetryBatch(OneMetric("utilization_percent", 20));
  Drain();
  b = engine_->GetMetricBaseline("CPU_Overall_utilization_percent");
  EXPECT_DOUBLE_EQ(b->mean, 15);
  EXPECT_DOUBLE_EQ(b->variance, 50);
  EXPECT_NEAR(b->std_dev, 7.0711, 1e-4);
  for (int i = 0; i < 99; ++i) engine_->ProcessTelemetryBatch(OneMetric("utilization_percent", 30 + i % 10));
  Drain();
  b = engine_->GetMetricBaseline("CPU_Overall_utilization_percent");
  EXPECT_EQ(b->recent_values.size(), 100u);
  EXPECT_DOUBLE_EQ(b->recent_values.front(), 20);
}

TEST_F(ChePipelineTest, TwentyThousandUpdatesKeepTheSpreadAndTheMean) {
  std::mt19937 generator(7);
  std::normal_distribution<double> values(50.0, 4.0);
  double sum = 0;
  const int n = 20000;
  for (int i = 0; i < n; ++i) {
    const double v = values(generator);
    sum += v;
    engine_->ProcessTelemetryBatch(OneMetric("utilization_percent", v));
  }
  Drain();
  const auto b = engine_->GetMetricBaseline("CPU_Overall_utilization_percent");
  ASSERT_TRUE(b.has_value());
  EXPECT_GE(b->std_dev, 3.6);
  EXPECT_LE(b->std_dev, 4.4);
  EXPECT_NEAR(b->mean, sum / n, 0.5);  // not decayed toward 0.95 of itself
  EXPECT_LT(b->count, 10000);
}

TEST_F(ChePipelineTest, CriticalFixesCutALongQueueOnly) {
  for (std::size_t extra : {std::size_t{10'001}, std::size_t{10'000}}) {
    engine_->Stop();
    engine_ = CHEEngine::CreateForTesting(clock_);
    ASSERT_TRUE(engine_->Start());
    for (int i = 0; i < 29; ++i) engine_->ProcessTelemetryBatch(OneMetric("utilization_percent", 5));
    Drain();
    engine_->HoldWorkerForTesting(true);
    // The item that completes sample 30 runs the fixes with `extra` items behind it.
    for (std::size_t i = 0; i <= extra; ++i) engine_->ProcessTelemetryBatch(OneMetric("utilization_percent", 5));
    engine_->HoldWorkerForTesting(false);
    Drain();
    EXPECT_EQ(engine_->GetTotalSamples(), extra > 10'000 ? 30 + 1000 : 30 + static_cast<std::int64_t>(extra)) << extra;
  }
}

}  // namespace
}  // namespace Vantorix::CHE
