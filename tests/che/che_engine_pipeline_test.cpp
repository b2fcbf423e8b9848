// The per-sample pipeline: keys and running statistics with their long-run
// limits, the checks every 30 samples, the gated steps once per multiple,
// the state step with the detector and pattern memory, the context, the
// evolving network's scores and training, the seasonal temperature
// baselines; and the per-sample helpers.

#include <chrono>
#include <cmath>
#include <limits>
#include <mutex>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "Core/che/che_decision_manager.h"
#include "Core/che/che_engine.h"
#include "Core/che/detector_signals.h"
#include "Core/che/pattern_memory.h"
#include "Core/che/system_state_detector.h"
#include "Core/che_v3/neural_migration.h"
#include "support/che_db_test.h"
#include "support/time_zone.h"

namespace Vantorix::CHE {
namespace {

using namespace std::chrono_literals;

// A batch counts as one sample however many rows it holds, so each call to this helper moves the
// engine's sample count on by one. The row's statistics are found under "CPU_Overall_" followed by
// the metric.
CHEEngine::TelemetryBatch OneMetric(const std::string& metric, double value) {
  CHEEngine::TelemetryBatch batch;
  batch.metrics.push_back({"CPU", "Overall", metric, value});
  return batch;
}

// The id is fixed because the feature checks vary just the type, the metric and the value.
CHEEngine::TelemetryData Sample(const std::string& type, const std::string& metric, double value) {
  CHEEngine::TelemetryData d;
  d.component_type = type;
  d.component_id = "X";
  d.metric_name = metric;
  d.value = value;
  return d;
}

TEST(CheSampleHelpersTest, FeaturesScaleTheReadingAndFlagItsKind) {
  // Features 10 and 11 come from the local hour and weekday, so the zone has to be pinned: 22 h
  // gives 22/24 and Tuesday gives 2/7. In another zone the same instant could yield other figures.
  vantorix::testing::ScopedTimeZone zone("UTC0");
  ManualClock clock;  // 2023-11-14 22:13:20 UTC, a Tuesday
  const auto engine = CHEEngine::CreateForTesting(clock);
  constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    const char* type;
    const char* metric;
    double value;
    double reading;
  };
  // Each row is a scale, a clamp or a bad input. Process load is divided by 1000 and keeps its
  // sign, so -500 gives -0.5 and 2000 stops at 1. A negative disk speed becomes 0. Process memory
  // is logarithmic and mirrored for negatives: 9e6 gives about 0.695. NaN has no common result: it
  // yields 0 for a temperature but -1 for process memory.
  for (const Case& c :
       {Case{"Memory", "used_mb", 2 * 131072.0, 1.0}, Case{"Process", "cpu_percent", 2000, 1.0},
        Case{"Process", "cpu_percent", -500, -0.5}, Case{"CPU", "utilization_percent", 50, 0.5},
        Case{"GPU", "load_percent", 150, 1.0}, Case{"CPU", "temperature", 60, 0.5}, Case{"Disk", "read_speed", -3, 0.0},
        Case{"Disk", "write_speed", 2500, 0.25}, Case{"CPU", "temperature", kNaN, 0.0},
        Case{"Process", "memory_mb", kNaN, -1.0}, Case{"Process", "memory_mb", 9e6, std::log10(9e6 + 1) / 10},
        Case{"Process", "memory_mb", -9e6, -std::log10(9e6 + 1) / 10}}) {
    const auto f = engine->ExtractFeatures(Sample(c.type, c.metric, c.value));
    ASSERT_EQ(f.size(), 20u);
    EXPECT_NEAR(f[0], c.reading, 1e-12) << c.metric << " " << c.value;
    // Holds for the NaN rows too: a reading that is not a number must not leak into any of the 20
    // inputs.
    for (double v : f) EXPECT_TRUE(std::isfinite(v) && v >= -1 && v <= 1);
  }
  const auto cpu = engine->ExtractFeatures(Sample("CPU", "utilization_percent", 10));
  // The slice covers features 1 to 9, which hold the kind flags. "CPU" sets feature 1 and
  // "utilization_percent" sets feature 6.
  EXPECT_EQ(std::vector<double>(cpu.begin() + 1, cpu.begin() + 10), (std::vector<double>{1, 0, 0, 0, 0, 1, 0, 0, 0}));
  EXPECT_DOUBLE_EQ(cpu[10], 22.0 / 24);
  EXPECT_DOUBLE_EQ(cpu[11], 2.0 / 7);
  // The last eight slots stay zero for a plain sample; they pad the vector to its fixed length of
  // 20.
  EXPECT_EQ(std::vector<double>(cpu.begin() + 12, cpu.end()), std::vector<double>(8, 0.0));
  // Component types match by exact case: "cpu" sets none of the type flags, while the metric still
  // sets its own, feature 9.
  const auto lower = engine->ExtractFeatures(Sample("cpu", "write_speed", 10));
  EXPECT_EQ(std::vector<double>(lower.begin() + 1, lower.begin() + 10),
            (std::vector<double>{0, 0, 0, 0, 0, 0, 0, 0, 1}));
}

TEST(CheSampleHelpersTest, CombinedSignalsCountOnlyStrongOnes) {
  // The value is the same 1.0 in every signal, so the verdicts below can differ just by component,
  // metric and deviation.
  const auto signal = [](const char* component, const char* metric, double deviation) {
    return DetectorSignal{component, metric, 1.0, deviation, {}};
  };
  struct Case {
    const char* what;
    std::vector<DetectorSignal> signals;
    bool detected;
    double confidence;
    const char* description;
  };
  // A signal is strong when its deviation is above 3, and one strong signal is not enough, however
  // large. Three strong ones give 0.9 unless a more specific pattern fits: CPU load with a
  // temperature gives 0.95, and memory use without that CPU load gives 0.85. The thermal row also
  // holds a strong memory signal, so it pins which pattern wins. In "two of five" just the 4 and
  // the 9 count.
  const std::vector<Case> cases = {
      {"one strong signal", {signal("CPU", "utilization_percent", 10)}, false, 0, ""},
      {"three strong",
       {signal("A", "a", 4), signal("B", "b", 5), signal("C", "c", 6)},
       true,
       0.9,
       "Multiple correlated anomalies detected"},
      {"load and heat",
       {signal("CPU", "utilization_percent", 4), signal("GPU", "temperature", 5),
        signal("Memory", "utilization_percent", 6)},
       true,
       0.95,
       "Thermal throttling detected"},
      {"memory without the load",
       {signal("Disk", "x", 4), signal("GPU", "temperature", 5), signal("Memory", "utilization_percent", 6)},
       true,
       0.85,
       "Possible memory leak"},
      {"two of five",
       {signal("A", "a", 4), signal("B", "b", 1), signal("C", "c", 3.0), signal("D", "d", 9), signal("E", "e", 2)},
       true,
       0.6,
       "Moderate anomaly detected"},
      {"exactly 3 does not count", {signal("A", "a", 3.0), signal("B", "b", 3.0)}, false, 0, ""},
  };
  for (const Case& c : cases) {
    const SignalCombination v = CHEEngine::CombineDetectorSignals(c.signals);
    EXPECT_EQ(v.detected, c.detected) << c.what;
    EXPECT_DOUBLE_EQ(v.confidence, c.confidence) << c.what;
    EXPECT_EQ(v.description, c.description) << c.what;
  }
}

TEST(CheSampleHelpersTest, DeviationClassifierIsNormalUntilItsTableIsFilled) {
  AnomalyDetector detector;
  // A key without statistics has nothing to deviate from, so even 1e9 is normal with a score of 0.
  DeviationResult r = detector.ClassifyDeviation("sda_reallocated", 1e9);
  EXPECT_EQ(r.type, "normal");
  EXPECT_EQ(r.description, "Value within normal range");
  EXPECT_DOUBLE_EQ(r.score, 0);
  AnomalyDetector::KeyStatistics s;
  // Ten equal values with a deviation of 1 make the figures easy to trace: the Z-score of a value
  // v is v - 10, and its change is measured against 10.
  s.recent_values = std::deque<double>(10, 10.0);
  s.mean = 10;
  s.std_dev = 1;
  detector.SetStatisticsForTesting("k", s);
  r = detector.ClassifyDeviation("k", 14);  // Z 4, change 0.4
  EXPECT_EQ(r.type, "statistical");
  EXPECT_DOUBLE_EQ(r.score, 0.8);
  EXPECT_EQ(r.details, (std::vector<std::string>{"Z-score: 4.000000", "Threshold: 3.000000"}));
  r = detector.ClassifyDeviation("k", 30);  // Z 20, change 2
  // Z 20 is far past the threshold of 3 as well, so this pins the precedence: a sudden change is
  // reported ahead of a statistical deviation, and the score is then the change rate instead of a
  // figure from Z.
  EXPECT_EQ(r.type, "sudden_change");
  EXPECT_NEAR(r.score, 2.0, 1e-6);  // 20 / (10 + 1e-6)
  // The small addend in the divisor shows in the text: 20 / 10.000001 is 1.9999998, which prints
  // as 199.999980% and not as 200%.
  EXPECT_EQ(r.details.back(), "Change rate: 199.999980%");
}

TEST(CheSampleHelpersTest, MultiSignalWindowKeepsElevenSeconds) {
  ManualClock clock;
  auto engine = CHEEngine::CreateForTesting(clock);
  EXPECT_FALSE(engine->HasMultiSignalSupport("CPU", 5.0));
  // A new engine starts with empty windows; otherwise the 5.0 above would be averaged into the
  // next answer.
  engine = CHEEngine::CreateForTesting(clock);
  // A lone entry has to exceed 5. Once there are two, their mean is held to a lower limit, which
  // is why 2.0 followed by 3.5 passes below.
  EXPECT_TRUE(engine->HasMultiSignalSupport("CPU", 5.1));
  engine = CHEEngine::CreateForTesting(clock);
  EXPECT_FALSE(engine->HasMultiSignalSupport("CPU", 2.0));
  EXPECT_TRUE(engine->HasMultiSignalSupport("CPU", 3.5));   // mean 2.75
  // If the components shared a window, the mean of 2.0, 3.5 and 3.5 would be 3.0, above the 2.75
  // that just passed.
  EXPECT_FALSE(engine->HasMultiSignalSupport("GPU", 3.5));  // a window of its own
  clock.Advance(11s);                                       // both CPU entries are 11 s old and go
  // The 4.0 stands alone again and misses the single-entry limit. With the old entries still
  // present the mean would be about 3.17 and the answer true.
  EXPECT_FALSE(engine->HasMultiSignalSupport("CPU", 4.0));
  // Without a common pair there is no error to average. The result is NaN, which compares unequal
  // even to itself, hence isnan.
  EXPECT_TRUE(std::isnan(CHEEngine::ComputeRmse({}, {1, 2})));
  // The common length decides: the pairs (1, 4) and (1, 5) give 9 and 16, and the unmatched 9 is
  // ignored.
  EXPECT_DOUBLE_EQ(CHEEngine::ComputeRmse({1, 1, 9}, {4, 5}), std::sqrt((9.0 + 16.0) / 2));
}

TEST(CheSanitizeNameTest, CutsDropsAndReplaces) {
  EXPECT_EQ(CHEEngine::SanitizeName("CPU", 256), "CPU");
  // Quotes, the semicolon and the backslash each become one underscore, so the length is kept; the
  // space passes unchanged.
  EXPECT_EQ(CHEEngine::SanitizeName("it's \"a\";b\\c", 256), "it_s _a__b_c");
  // Control bytes and bytes outside ASCII are dropped without a replacement. Here 0xC3 0xA9 is the
  // two-byte UTF-8 form of one accented letter, and both bytes go.
  EXPECT_EQ(CHEEngine::SanitizeName("a\x01\xc3\xa9z", 256), "az");
  // A name with nothing left gets the same placeholder as an empty one, so the result is not empty
  // in either case.
  EXPECT_EQ(CHEEngine::SanitizeName("\x01\x02", 256), "unknown");
  EXPECT_EQ(CHEEngine::SanitizeName("", 256), "unknown");
  EXPECT_EQ(CHEEngine::SanitizeName(std::string(300, 'x'), 256), std::string(256, 'x'));
}

TEST(CheDecisionKeyTest, JoinsThePartsUnchanged) {
  ProposedEvent e;
  e.component_type = "Disk";
  e.component_id = "C:";
  e.metric_name = "temperature";
  // The parts are not escaped: the colon in "C:" meets the separator and gives two in a row. Such
  // a key works for lookup but cannot be split back into its parts at the colons.
  EXPECT_EQ(MakeDecisionKey(e), "Disk:C::temperature");
  e.component_type = "CPU";
  e.component_id = "Core3";
  e.metric_name = "usage";
  EXPECT_EQ(MakeDecisionKey(e), "CPU:Core3:usage");
}

// Gives each test a started engine on a clock that the test moves by hand. Batches are handed to a
// worker, so a test calls Drain before it reads a result or moves the clock past a batch whose
// time matters.
class ChePipelineTest : public testing::CheDbTest {
 protected:
  void SetUp() override {
    // The base fixture is set up before the engine starts, and TearDown runs in the reverse order:
    // the engine is stopped and destroyed before the base fixture is taken down.
    CheDbTest::SetUp();
    ASSERT_TRUE(engine_->Start());
  }
  void TearDown() override {
    engine_->Stop();
    engine_.reset();
    CheDbTest::TearDown();
  }
  // A fatal assertion leaves just the function it stands in. After a timeout the test is marked as
  // failed but the caller carries on.
  void Drain() { ASSERT_TRUE(engine_->WaitUntilDrained(120s)); }

  // Declared ahead of engine_, whose initializer uses it; members are built in declaration order
  // and destroyed in reverse.
  ManualClock clock_;
  std::unique_ptr<CHEEngine> engine_ = CHEEngine::CreateForTesting(clock_);
};

TEST_F(ChePipelineTest, AConditionBackToNormalClearsOnTheEnginesOwnSamples) {
  // A failure risk lives twelve hours; no other proposal comes after it.
  ProposedEvent risk(clock_);
  risk.kind = "failure_risk";
  risk.component_type = "CPU";
  risk.component_id = "CPU";
  risk.metric_name = "failure_probability";
  risk.value = 0.95;
  risk.reference = 0.5;
  risk.confidence = 0.8;
  risk.severity = 2;
  risk.ttl_s = 43200;
  // This single proposal is enough for an alarm, so the test starts from a raised condition
  // without building one up through samples.
  ASSERT_EQ(engine_->DecisionManagerForTesting().SubmitProposal(risk).tier, DecisionTier::alarm);
  // One second short of the five minutes after which the condition counts as over. Each advance is
  // followed by a batch because the clearing happens while the engine handles a sample.
  clock_.Advance(299s);
  engine_->ProcessTelemetryBatch(OneMetric("utilization_percent", 10));
  Drain();
  EXPECT_EQ(engine_->DecisionManagerForTesting().GetActiveAlarms().size(), 1u);
  clock_.Advance(1s);
  engine_->ProcessTelemetryBatch(OneMetric("utilization_percent", 10));
  Drain();
  // 300 s without a new proposal clears the alarm, long before its lifetime of 43200 s runs out.
  EXPECT_TRUE(engine_->DecisionManagerForTesting().GetActiveAlarms().empty());
}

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
  // The variance divides by n - 1: 10 and 20 each lie 5 from the mean of 15, so (25 + 25) / 1 =
  // 50. One value alone gives 0, as checked above.
  EXPECT_DOUBLE_EQ(b->variance, 50);
  EXPECT_NEAR(b->std_dev, 7.0711, 1e-4);
  // This makes 101 values in total. The window holds 100, so the first one, 10, drops out and 20
  // becomes the oldest.
  for (int i = 0; i < 99; ++i) engine_->ProcessTelemetryBatch(OneMetric("utilization_percent", 30 + i % 10));
  Drain();
  b = engine_->GetMetricBaseline("CPU_Overall_utilization_percent");
  EXPECT_EQ(b->recent_values.size(), 100u);
  EXPECT_DOUBLE_EQ(b->recent_values.front(), 20);
}

TEST_F(ChePipelineTest, TwentyThousandUpdatesKeepTheSpreadAndTheMean) {
  // The fixed seed repeats the same draws on every run with the same library, and sum keeps their
  // true mean for comparison.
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
  // Ten percent either side of the true deviation of 4.
  EXPECT_GE(b->std_dev, 3.6);
  EXPECT_LE(b->std_dev, 4.4);
  // A mean decayed to 0.95 of itself would lie near 47.5, five times the tolerance away.
  EXPECT_NEAR(b->mean, sum / n, 0.5);  // not decayed toward 0.95 of itself
  // The count is held down on a long stream, so it is not the number of values seen.
  EXPECT_LT(b->count, 10000);
}

TEST_F(ChePipelineTest, CriticalFixesCutALongQueueOnly) {
  for (std::size_t extra : {std::size_t{10'001}, std::size_t{10'000}}) {
    // SetUp has already started an engine, and the second pass needs a count that begins at zero
    // again.
    engine_->Stop();
    engine_ = CHEEngine::CreateForTesting(clock_);
    ASSERT_TRUE(engine_->Start());
    for (int i = 0; i < 29; ++i) engine_->ProcessTelemetryBatch(OneMetric("utilization_percent", 5));
    Drain();
    // With the worker held, the queue reaches its exact length before the fixes look at it; a
    // running worker would drain it meanwhile.
    engine_->HoldWorkerForTesting(true);
    // The item that completes sample 30 runs the fixes with `extra` items behind it.
    for (std::size_t i = 0; i <= extra; ++i) engine_->ProcessTelemetryBatch(OneMetric("utilization_percent", 5));
    engine_->HoldWorkerForTesting(false);
    Drain();
    // The cut needs more than 10,000 waiting items and leaves 1000. With 10,001 behind it the
    // total is 1030; with exactly 10,000 nothing is dropped and the total is 10,030.
    EXPECT_EQ(engine_->GetTotalSamples(), extra > 10'000 ? 30 + 1000 : 30 + static_cast<std::int64_t>(extra)) << extra;
  }
}

// Three items that count as one sample, which lets a test tell limits on items from limits on
// batches.
CHEEngine::TelemetryBatch ThreeRows() {
  CHEEngine::TelemetryBatch batch;
  for (const char* metric : {"utilization_percent", "temperature", "frequency"}) {
    batch.metrics.push_back({"CPU", "Overall", metric, 5});
  }
  return batch;
}

TEST_F(ChePipelineTest, CriticalFixesDropWholeBatchesAndCountThem) {
  for (int i = 0; i < 29; ++i) engine_->ProcessTelemetryBatch(ThreeRows());
  Drain();
  engine_->HoldWorkerForTesting(true);
  // Batch 30 runs the fixes with 3334 batches (10,002 items) behind it: 333
  // whole batches stay; no batch keeps only its last item.
  for (int i = 0; i < 1 + 3334; ++i) engine_->ProcessTelemetryBatch(ThreeRows());
  engine_->HoldWorkerForTesting(false);
  Drain();
  // The limits count items, not batches: 3334 batches pass the limit of 10,000 just because each
  // holds three. Of the 1000 items that may stay, 333 batches take 999, and one more would make
  // 1002.
  EXPECT_EQ(engine_->GetTotalSamples(), 30 + 333);
  EXPECT_EQ(engine_->DroppedBatches(), 3334 - 333);
  // Both counters describe the same cut: 3001 batches, or 9003 items.
  EXPECT_EQ(engine_->DroppedItems(), 3 * (3334 - 333));
}

TEST_F(ChePipelineTest, ABatchWhoseLastRowIsRefusedStillCounts) {
  CHEEngine::TelemetryBatch batch = OneMetric("utilization_percent", 10);
  // The refused row is last on purpose: the sample count must not depend on the final row of a
  // batch being accepted.
  batch.metrics.push_back({"CPU", "Overall", "temperature", std::numeric_limits<double>::quiet_NaN()});
  engine_->ProcessTelemetryBatch(batch);
  engine_->ProcessTelemetryBatch(batch);
  Drain();
  EXPECT_EQ(engine_->GetTotalSamples(), 2);
  EXPECT_FALSE(engine_->GetMetricBaseline("CPU_Overall_temperature").has_value());
  EXPECT_EQ(engine_->GetMetricBaseline("CPU_Overall_utilization_percent")->count, 2);
}

TEST_F(ChePipelineTest, APidIsCountedInTheRecordButNeverLearntAndNeverEndsABatch) {
  CHEEngine::TelemetryBatch batch = OneMetric("utilization_percent", 50);
  batch.metrics.push_back({"Process", "kworker/0:1", "cpu_percent", 0});
  batch.metrics.push_back({"Process", "kworker/0:1", "pid", 123});
  engine_->ProcessTelemetryBatch(batch);
  Drain();
  // The pid row ends the batch, yet the batch still counts once.
  EXPECT_EQ(engine_->GetTotalSamples(), 1);
  EXPECT_FALSE(engine_->GetMetricBaseline("Process_kworker/0:1_pid").has_value());
  EXPECT_TRUE(engine_->GetMetricBaseline("Process_kworker/0:1_cpu_percent").has_value());
  // Several rows name this process, but the record counts it once.
  EXPECT_EQ(engine_->GetCurrentMetrics().process_count, 1);
}

TEST_F(ChePipelineTest, SequencesAndContextualLookupsAddNoEntries) {
  for (double v : {4.0, 6.0, 8.0}) engine_->ProcessTelemetryBatch(OneMetric("utilization_percent", v));
  Drain();
  const auto sequence = engine_->GetRecentSequence("CPU_Overall_utilization_percent", 20);
  ASSERT_EQ(sequence.size(), 20u);
  EXPECT_EQ(std::vector<double>(sequence.begin(), sequence.begin() + 3), (std::vector<double>{4, 6, 8}));
  // A short history is filled up at the end with the stream's mean, (4 + 6 + 8) / 3 = 6. A stream
  // without history gives zeros, as the next check shows.
  EXPECT_EQ(std::vector<double>(sequence.begin() + 3, sequence.end()), std::vector<double>(17, 6.0));
  EXPECT_EQ(engine_->GetRecentSequence("CPU_Overall_nothing", 20), std::vector<double>(20, 0.0));

  // 30 contextual values are not yet the context's baseline; 31 are.
  for (int i = 0; i < 30; ++i) engine_->UpdateContextualBaseline("CPU_Overall_utilization_percent", 50, "GAMING");
  // Until the context has enough values the stream's general baseline answers, so the mean is
  // still 6 and not 50.
  EXPECT_DOUBLE_EQ(engine_->GetContextualBaseline("CPU_Overall", "utilization_percent", "GAMING").mean, 6.0);
  engine_->UpdateContextualBaseline("CPU_Overall_utilization_percent", 50, "GAMING");
  EXPECT_DOUBLE_EQ(engine_->GetContextualBaseline("CPU_Overall", "utilization_percent", "GAMING").mean, 50.0);
  const auto fresh = engine_->GetContextualBaseline("Disk_sda", "io_rate", "IDLE");
  EXPECT_EQ(fresh.count, 0);
  // A lookup for an unknown stream hands back an empty baseline without storing one.
  EXPECT_FALSE(engine_->GetMetricBaseline("Disk_sda_io_rate").has_value());
}

// Each row has its own id and so its own stream, while the whole batch still counts as one sample.
CHEEngine::TelemetryBatch CoreRows(int n) {
  CHEEngine::TelemetryBatch batch;
  for (int i = 0; i < n; ++i) batch.metrics.push_back({"CPU", "Core" + std::to_string(i), "usage", 10.0 + i});
  return batch;
}

TEST_F(ChePipelineTest, TwelveMetricBatchReachingOneHundredRunsEachGatedStepOnce) {
  for (int i = 0; i < 99; ++i) engine_->ProcessTelemetryBatch(OneMetric("utilization_percent", 5));
  Drain();
  const auto network = engine_->NeuralNetwork();
  ASSERT_NE(network, nullptr);
  const std::size_t states = engine_->Patterns()->HistorySize();
  EXPECT_EQ(states, 9u);  // at 10, 20, ... 90
  // Taken after sample 90, with 120 not reached below, so no probe from the checks at multiples of
  // 30 gets into the difference.
  const auto before = network->Counters();
  EXPECT_EQ(before.training_cycles, 0u);

  engine_->ProcessTelemetryBatch(CoreRows(12));  // its last item reaches 100
  // The count rises on a batch's last item, so the next batch's first 11 items still see 100.
  // Gated steps that looked at the count alone would run again for each of them.
  engine_->ProcessTelemetryBatch(CoreRows(12));  // sees 100 on its first 11 items
  Drain();
  EXPECT_EQ(engine_->GetTotalSamples(), 101);
  EXPECT_EQ(engine_->Patterns()->HistorySize(), states + 1);
  const auto after = network->Counters();
  EXPECT_EQ(after.training_cycles, 1u);
  // A score for each of the 24 items, and the training's three: before,
  // within and after its step.
  EXPECT_EQ(after.predictions - before.predictions, 24u + 3u);
}

TEST_F(ChePipelineTest, CriticalFixesProbeTheNetworkEveryThirtySamples) {
  for (int i = 0; i < 29; ++i) engine_->ProcessTelemetryBatch(OneMetric("utilization_percent", 5));
  Drain();
  const auto network = engine_->NeuralNetwork();
  // Taken at sample 29, so the difference holds just what sample 30 adds.
  const auto before = network->Counters().predictions;
  engine_->ProcessTelemetryBatch(OneMetric("utilization_percent", 5));
  Drain();
  EXPECT_EQ(network->Counters().predictions - before, 2u);  // the sample's score and the probe
  EXPECT_EQ(engine_->NeuralNetwork(), network);             // a finite answer keeps it
}

TEST_F(ChePipelineTest, MostlyZeroContextRecordsLeaveAWorkingMachineWorking) {
  // A working machine's batches: its figures one at a time would look idle;
  // the state steps see the whole machine.
  CHEEngine::TelemetryBatch batch;
  batch.metrics = {{"CPU", "Overall", "utilization_percent", 25},
                   {"CPU", "Overall", "temperature", 55},
                   {"GPU", "GPU0", "load_percent", 5},
                   {"Memory", "RAM", "utilization_percent", 60},
                   {"Disk", "sda", "read_speed", 20},
                   {"Network", "eth0", "download_mbps", 1}};
  clock_.Advance(5s);
  for (int i = 0; i < 100; ++i) {
    engine_->ProcessTelemetryBatch(batch);
    // Draining before the clock moves makes the worker handle every batch at its intended second.
    Drain();
    clock_.Advance(1s);
  }
  EXPECT_EQ(engine_->StateDetector()->GetCurrentState(), SystemState::WORKING);
  EXPECT_EQ(engine_->GetCurrentActivity(), "Working");
  const auto summary = engine_->GetSystemStateSummary();
  EXPECT_DOUBLE_EQ(summary.context_confidence, 75);
  EXPECT_EQ(summary.context_vote, "Working");
  // Ten state steps, none of them from the per-item records.
  EXPECT_EQ(engine_->StateDetector()->CpuHistory(), std::vector<double>(10, 25.0));
}

TEST_F(ChePipelineTest, AnItemIsJudgedInTheContextOfTheWholeMachine) {
  // A build: the compilers peg the processor while the memory is at 40 %.
  // The memory's figure alone looks idle; it is learnt as a compile's.
  CHEEngine::TelemetryBatch batch;
  batch.metrics = {{"CPU", "Overall", "utilization_percent", 95}, {"Memory", "RAM", "utilization_percent", 40}};
  for (const char* name : {"cc1plus", "ninja"}) batch.metrics.push_back({"Process", name, "cpu_percent", 45});
  // Thirty batches at 6 s cover three minutes, and draining each one keeps the learning in step
  // with the clock.
  for (int i = 0; i < 30; ++i) {
    clock_.Advance(6s);
    engine_->ProcessTelemetryBatch(batch);
    Drain();
  }
  // The context is the suffix of the key. A baseline under COMPILING and none under IDLE shows
  // that the memory row took the machine's context, not one guessed from its own 40 %.
  EXPECT_TRUE(engine_->GetContextualBaseline("Memory_RAM_utilization_percent_COMPILING"));
  EXPECT_FALSE(engine_->GetContextualBaseline("Memory_RAM_utilization_percent_IDLE"));
}

TEST_F(ChePipelineTest, AFreshEngineWarnsThenAlarmsOnACpuPeggedForMinutesButNotOnAFirstSighting) {
  const std::string key = "CPU:GLOBAL:cpu_usage";
  CheDecisionManager& decisions = engine_->DecisionManagerForTesting();
  // A calm machine past the warm-up, one sample every 6 s; the CPU pegs
  // three samples before the bottleneck's proposal at 60 (one every 5
  // samples) and stays pegged to 80.
  const auto tier_at = [&](int sample) {
    const auto track = decisions.TrackForTesting(key);
    EXPECT_TRUE(track) << sample;
    // A missing track is reported as a failure and read as no tier, so the loop goes on without
    // dereferencing an empty result.
    return track ? track->tier : DecisionTier::none;
  };
  for (int i = 1; i <= 80; ++i) {
    clock_.Advance(6s);
    // Sample 57 is the first one over the limit. Proposals then follow at 60, 65, 70, 75 and 80.
    engine_->ProcessTelemetryBatch(OneMetric("utilization_percent", i <= 56 ? 20 : 100));
    Drain();
    if (i < 60) {
      EXPECT_FALSE(decisions.TrackForTesting(key)) << i;  // nothing past the limit to propose
    } else if (i == 60) {
      // The first proposal: the hold its readings cover, samples 57 to 59,
      // is 12 s; one proposal warns of nothing.
      EXPECT_EQ(tier_at(i), DecisionTier::none);
      EXPECT_NEAR(decisions.TrackForTesting(key)->event.confidence, 0.5 + 0.5 * 12 / 120.0, 1e-9);
    } else if (i == 65) {
      // The hold runs from sample 57 to 64, seven gaps of 6 s, or 42 s, which gives a confidence
      // of 0.675.
      EXPECT_NEAR(decisions.TrackForTesting(key)->event.confidence, 0.5 + 0.5 * 42 / 120.0, 1e-9);
      EXPECT_EQ(tier_at(i), DecisionTier::early_warning);  // 30 s after the first proposal
    } else if (i < 80) {
      EXPECT_EQ(tier_at(i), i < 65 ? DecisionTier::none : DecisionTier::early_warning) << i;
    }
  }
  // Three high proposals past the warning: the alarm, two minutes in.
  EXPECT_EQ(tier_at(80), DecisionTier::alarm);
  // By now the hold spans samples 57 to 79, or 132 s. That is past the 120 s that give full
  // confidence, so the value is capped at 1.
  EXPECT_DOUBLE_EQ(decisions.TrackForTesting(key)->event.confidence, 1.0);
  EXPECT_LT(engine_->GetLearningPhaseInfo().confidenceScore, 0.1);  // the learning has barely begun
}

TEST_F(ChePipelineTest, AProgramHoldingMostOfTheMemoryIsItsCulpritNotABusyBystander) {
  // The engine's newest sample: 80 % of 20,000 MB in use. A compiler holds
  // 622 MB and the processor; an idle program holds 12,000 MB.
  CHEEngine::TelemetryBatch batch;
  batch.metrics = {{"CPU", "Overall", "utilization_percent", 90},
                   {"Memory", "RAM", "utilization_percent", 80},
                   {"Memory", "RAM", "available_mb", 4000}};
  engine_->ProcessTelemetryBatch(batch);
  Drain();
  const auto sample = [&](const char* name, double cpu, double memory_mb) {
    CHEEngine::ProcessSample s;
    s.process_name = name;
    s.cpu_percent = cpu;
    s.memory = memory_mb;
    s.time = WallTicks(clock_);
    engine_->RecordProcessSample(s);
  };
  sample("clang++", 60, 622);
  sample("hog", 0.1, 12000);
  // 12,000 of 16,000 MB is 75 %, against about 4 % for the compiler. The compiler's far higher
  // processor load must not sway a question about memory.
  EXPECT_EQ(engine_->FindCulpritProcess(CHEEngine::CulpritResource::kMemory), "hog");
  // Without the program in the feed the compiler is a small part of the
  // memory in use: no process is named; nor a test program that takes 13 %
  // of a processor 90 % busy.
  clock_.Advance(20s);
  sample("clang++", 13, 622);
  EXPECT_EQ(engine_->FindCulpritProcess(CHEEngine::CulpritResource::kMemory), "");
  EXPECT_EQ(engine_->FindCulpritProcess(CHEEngine::CulpritResource::kCpu), "");
}

TEST_F(ChePipelineTest, AShortDiskBurstIsOneReadingAndRaisesNothing) {
  CheDecisionManager& decisions = engine_->DecisionManagerForTesting();
  const auto batch = [](std::optional<double> disk_busy) {
    CHEEngine::TelemetryBatch b;
    b.metrics = {{"CPU", "Overall", "utilization_percent", 10}};
    // An absent reading leaves the row out altogether, which is not the same as a disk that
    // reports 0.
    if (disk_busy) b.metrics.push_back({"Disk", "vda", "active_time_percent", *disk_busy});
    return b;
  };
  // A batch every 5 s; a 5-second burst every 50 s, and between the bursts
  // now a calm reading, now none (the collector had no new one).
  for (int i = 1; i <= 200; ++i) {
    clock_.Advance(5s);
    std::optional<double> busy;
    if (i % 10 == 3) {
      busy = 100.0;
    } else if (i % 2 == 0) {
      busy = 3.0;
    }
    engine_->ProcessTelemetryBatch(batch(busy));
    Drain();
    // A hold is the time between readings over the limit, so a single one spans nothing. Checked
    // after every batch, since the next calm reading would wipe out a hold that had wrongly begun.
    EXPECT_EQ(engine_->LimitHoldForTesting().Held(BottleneckType::DISK, clock_.SteadyNow()), 0s) << i;
  }
  EXPECT_TRUE(decisions.GetEarlyWarnings().empty());
  EXPECT_TRUE(decisions.GetActiveAlarms().empty());
}

TEST_F(ChePipelineTest, ASaturatedDiskBesideAPeggedProcessorIsRaisedOnItsOwn) {
  CheDecisionManager& decisions = engine_->DecisionManagerForTesting();
  const auto batch = [](double disk_busy) {
    CHEEngine::TelemetryBatch b;
    b.metrics = {{"CPU", "Overall", "utilization_percent", 100},
                 {"Disk", "vda", "write_speed", 1500},
                 {"Disk", "vda", "active_time_percent", disk_busy}};
    return b;
  };
  // The processor is pegged throughout, the disk busy from sample 40 on.
  for (int i = 1; i <= 80; ++i) {
    clock_.Advance(6s);
    engine_->ProcessTelemetryBatch(batch(i < 40 ? 5 : 99));
    Drain();
  }
  const auto disk = decisions.TrackForTesting("Disk:GLOBAL:disk_pressure");
  ASSERT_TRUE(disk);
  // The disk has 240 s over its limit by the end. Its track has a key of its own, so the
  // processor's longer-standing alarm neither hides nor absorbs it.
  EXPECT_EQ(disk->tier, DecisionTier::alarm);
  EXPECT_DOUBLE_EQ(disk->event.value, 99);
  EXPECT_DOUBLE_EQ(disk->event.reference, 80);
  const auto cpu = decisions.TrackForTesting("CPU:GLOBAL:cpu_usage");
  ASSERT_TRUE(cpu);
  EXPECT_EQ(cpu->tier, DecisionTier::alarm);
}

TEST_F(ChePipelineTest, TheRecordListsTheProcessTableOfItsInterval) {
  CHEEngine::TelemetryBatch batch;
  batch.metrics = {{"CPU", "Overall", "utilization_percent", 95}};
  for (const char* name : {"cc1plus", "ninja", "cc1plus"}) {
    batch.metrics.push_back({"Process", name, "cpu_percent", 30});
    batch.metrics.push_back({"Process", name, "memory_mb", 200});
  }
  for (int i = 0; i < 5; ++i) engine_->ProcessTelemetryBatch(batch);
  Drain();
  // The compiler is in every batch twice and in five batches, yet each name is listed once.
  EXPECT_EQ(engine_->GetCurrentMetrics().running_processes, (std::vector<std::string>{"cc1plus", "ninja"}));
  // The state step at 10 judges the interval's table and starts the next one.
  for (int i = 0; i < 5; ++i) engine_->ProcessTelemetryBatch(OneMetric("utilization_percent", 95));
  Drain();
  EXPECT_TRUE(engine_->GetCurrentMetrics().running_processes.empty());
}

TEST_F(ChePipelineTest, HotterAtTheSameLoadIsProposedFromTheStateStepsFigures) {
  engine_->Stop();
  engine_ = CHEEngine::CreateForTesting(clock_);
  ASSERT_TRUE(engine_->Start());
  clock_.Advance(91s);  // past the warm-up, so a severity-1 proposal reaches the decision manager
  const auto batch = [](double temperature) {
    CHEEngine::TelemetryBatch b;
    b.metrics = {{"CPU", "Overall", "utilization_percent", 50}, {"CPU", "Overall", "temperature", temperature}};
    return b;
  };
  const std::string key = "CPU:CPU0:same_load_hotter";
  // The loads reach the seasonal step from batch 11 on; batch 50's state
  // step takes the hotter reading, which batch 51 compares with 40 cooler ones.
  for (int i = 1; i <= 49; ++i) engine_->ProcessTelemetryBatch(batch(60));
  Drain();
  // A steady temperature at a steady load gives nothing to propose.
  EXPECT_FALSE(engine_->DecisionManagerForTesting().TrackForTesting(key));
  engine_->ProcessTelemetryBatch(batch(75));
  engine_->ProcessTelemetryBatch(batch(75));
  Drain();
  const auto track = engine_->DecisionManagerForTesting().TrackForTesting(key);
  ASSERT_TRUE(track);
  const ProposedEvent& e = track->event;
  EXPECT_EQ(track->high_count, 1);  // one proposal
  EXPECT_EQ(e.kind, "degradation");
  EXPECT_EQ(e.component_type, "CPU");
  EXPECT_EQ(e.component_id, "CPU0");
  EXPECT_EQ(e.metric_name, "same_load_hotter");
  EXPECT_EQ(e.severity, 1);
  // The new reading is already part of the mean it is compared with: (40 * 60 + 75) / 41 is about
  // 60.37, so the excess is about 14.63 and not 15. The evidence text shows the same mean rounded
  // to 60.4.
  EXPECT_NEAR(e.value, 75 - (40 * 60 + 75) / 41.0, 1e-9);
  EXPECT_EQ(e.evidence, "At ~40-60% load, temp 75.0C vs baseline ~60.4C.");
  EXPECT_EQ(e.source, "CHE_SeasonalBaseline");
}

}  // namespace
}  // namespace Vantorix::CHE
