// The engine object: one per process, its state right after construction and
// its records' start values.

#include "Core/che/che_engine.h"

#include <atomic>
#include <limits>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "Core/che_v3/neural_migration.h"

namespace Vantorix::CHE {
namespace {

// Uses the real process-wide engine, not one made for testing. Both threads must ask for it at
// nearly the same moment, or the race on its creation would not be exercised.
TEST(CheEngineTest, ConcurrentFirstCallersGetOneEngine) {
  std::atomic<int> ready{0};
  CHEEngine* seen[2] = {nullptr, nullptr};
  std::vector<std::thread> threads;
  for (int i = 0; i < 2; ++i) {
    // The index is captured by value because the loop goes on changing it. Each thread writes only
    // its own slot, so the array needs no lock.
    threads.emplace_back([&, i] {
      ++ready;
      // Spins until both threads have arrived, so neither can finish its call before the other is
      // running.
      while (ready.load() < 2) {
      }
      seen[i] = &CHEEngine::GetInstance();
    });
  }
  // The join makes both writes visible here; reading the slots earlier would be a data race.
  for (auto& t : threads) t.join();
  ASSERT_NE(seen[0], nullptr);
  EXPECT_EQ(seen[0], seen[1]);
  EXPECT_EQ(seen[0], &CHEEngine::GetInstance());
}

TEST(CheEngineTest, FreshEngineAnswersWithZerosAndEmptyTables) {
  ManualClock clock;
  const auto engine = CHEEngine::CreateForTesting(clock);
  EXPECT_FALSE(engine->IsRunning());
  EXPECT_TRUE(engine->IsDecisionPipelineEnabled());
  // The engine has not been initialised, so there is no database or save manager, while the neural
  // network below already exists with its full starting size.
  EXPECT_EQ(engine->DbHandler(), nullptr);
  EXPECT_EQ(engine->SaveManager(), nullptr);
  ASSERT_NE(engine->NeuralNetwork(), nullptr);
  EXPECT_EQ(engine->NeuralNetwork()->NeuronCount(), 45u);
  EXPECT_EQ(engine->NeuralNetwork()->SynapseCount(), 500u);
  EXPECT_EQ(engine->GetLearningPhase(), 0);
  EXPECT_EQ(engine->GetTotalSamples(), 0);
  EXPECT_EQ(engine->GetSamplesInPhase(), 0);
  EXPECT_EQ(engine->GetAnomaliesDetected(), 0);
  EXPECT_EQ(engine->GetLastLstmTrainingSample(), 0);
  EXPECT_EQ(engine->GetPatternsLearned(), 0);
  EXPECT_EQ(engine->GetSignaturesLearned(), 0);
  const CHEEngine::CloudCounters cloud = engine->GetCloudCounters();
  // One sum covers all the counters; the times among them also start at 0.
  EXPECT_EQ(cloud.advice_success + cloud.advice_failure + cloud.advice_cache_hits + cloud.advice_total_ms +
                cloud.rollup_flushes + cloud.rollup_states + cloud.rollup_samples + cloud.last_success_ms +
                cloud.last_failure_ms + cloud.conn_last_ok_ms + cloud.conn_last_err_ms,
            0);
  const StateMetrics metrics = engine->GetCurrentMetrics();
  EXPECT_EQ(metrics.cpu_usage, 0);
  // The one field here that is not zero: it carries the time of the clock passed in, which stands
  // still, so the comparison can be exact.
  EXPECT_EQ(metrics.timestamp, WallTicks(clock));
  EXPECT_EQ(engine->SeasonalBaselineCount(), 0u);
  // An unknown key gives an empty optional, not a baseline full of zeros.
  EXPECT_FALSE(engine->GetMetricBaseline("CPU_Overall_utilization_percent").has_value());
  EXPECT_FALSE(engine->GetContextualBaseline("CPU_Overall_utilization_percent_IDLE").has_value());
  EXPECT_TRUE(engine->GetActiveAlarms().empty());
  EXPECT_TRUE(engine->GetEarlyWarnings().empty());
}

// Stop must work on an engine that never started, and a second time as well. There is no value to
// compare: the test passes by getting to its end without hanging or crashing.
TEST(CheEngineTest, StopWithoutStartAndDestructionReturn) {
  auto engine = CHEEngine::CreateForTesting();
  engine->Stop();
  engine->Stop();
  engine.reset();
  SUCCEED();
}

// With these extremes the first ordinary reading becomes both minimum and maximum, without a
// special case. The lower one is the negated max(), since min() of a double is the smallest
// positive normal value.
TEST(CheEngineTest, NewBaselineStartsAtTheExtremes) {
  const CHEEngine::ComponentBaseline baseline;
  EXPECT_EQ(baseline.min, std::numeric_limits<double>::max());
  EXPECT_EQ(baseline.max, -std::numeric_limits<double>::max());
  EXPECT_EQ(baseline.count, 0);
  EXPECT_EQ(baseline.m2, 0);
  EXPECT_TRUE(baseline.recent_values.empty());
}

TEST(CheEngineTest, NamesAndKeys) {
  EXPECT_STREQ(CHEEngine::StateToString(SystemState::GAMING), "GAMING");
  EXPECT_STREQ(CHEEngine::StateToString(SystemState::MAINTENANCE), "MAINTENANCE");
  // States that exist in the enum can still lack a name here, and a number outside it is accepted
  // too; all of them give the same text and never a null pointer.
  EXPECT_STREQ(CHEEngine::StateToString(SystemState::CRYPTO_MINING), "UNKNOWN");
  EXPECT_STREQ(CHEEngine::StateToString(SystemState::INFECTED), "UNKNOWN");
  EXPECT_STREQ(CHEEngine::StateToString(static_cast<SystemState>(-3)), "UNKNOWN");
  // The hour is padded to two digits, the last number is not.
  EXPECT_EQ(CHEEngine::MakeSeasonalKey("CPU", 9, 2), "CPU_h09_b2");
  EXPECT_EQ(CHEEngine::MakeSeasonalKey("GPU", 23, 5), "GPU_h23_b5");
  // The whole key would have 100 + 7 = 107 characters but is held to 63, so very long names may
  // not keep a key of their own.
  EXPECT_EQ(CHEEngine::MakeSeasonalKey(std::string(100, 'x').c_str(), 1, 1).size(), 63u);
  const std::vector<std::pair<const char*, std::int64_t>> phases = {{"Initial Learning", 500},
                                                                    {"Pattern Discovery", 2000},
                                                                    {"Behavior Profiling", 5000},
                                                                    {"Deep Learning", 10000},
                                                                    {"Continuous Refinement", 20000}};
  for (std::int32_t p = 0; p < 5; ++p) {
    EXPECT_STREQ(CHEEngine::PhaseName(p), phases[p].first);
    EXPECT_EQ(CHEEngine::PhaseSamplesRequired(p), phases[p].second);
  }
  // A phase number past the last one needs 0 samples, so callers should check the number before
  // dividing by the result.
  EXPECT_EQ(CHEEngine::PhaseSamplesRequired(5), 0);
}

TEST(CheEngineTest, LstmConfigurationIsTheEnginesNarrowedDefaults) {
  const LSTMConfig config = CHEEngine::LstmConfig();
  EXPECT_EQ(config.input_size, 42);
  EXPECT_EQ(config.hidden_size, 64);
  EXPECT_EQ(config.latent_size, 32);
  EXPECT_EQ(config.num_layers, 3);
  EXPECT_EQ(config.sequence_length, 20);
  // Compared exactly, so a value that had passed through a float would fail here.
  EXPECT_EQ(config.dropout, 0.2);
  // This is the configured rate; the one in the engine's statistics is a separate figure that
  // starts at 0.01.
  EXPECT_EQ(config.learning_rate, 0.001);
  EXPECT_EQ(config.batch_size, 32);
  EXPECT_EQ(config.epochs, 1);
}

}  // namespace
}  // namespace Vantorix::CHE
