// The engine's evolving network: its start network, prediction, training
// with growth and its cooldown, pruning at its interval, and the reports.

#include <chrono>
#include <cmath>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "Core/che_v3/neural_migration.h"
#include "Core/shared-utils/logger.h"
#include "network_test_support.h"
#include "support/temp_folder.h"

namespace Vantorix::CHE {
namespace {

using namespace std::chrono_literals;
using V3::testing::InvariantsHold;
using V3::testing::NeuronsById;
using V3::testing::PlainForward;
using V3::testing::SynapsesById;

// Gives the 20 values that the start network's input layer takes, rising from base to base + 0.57.
std::vector<double> Features(double base) {
  std::vector<double> f;
  for (int i = 0; i < 20; ++i) f.push_back(base + 0.03 * i);
  return f;
}

// Predictions until growth is active (the 1001st).
void WarmUp(EvolvingNeuralNetwork& network) {
  // No training cycle runs here, so the cycle count that growth also waits for is still 0
  // afterwards.
  for (int i = 0; i < 1001; ++i) network.Predict(Features(0.1));
}

// The ids follow on from those of a minimal network, which uses neurons 0 to 9 and synapses 0 to
// 20. The 45 neurons therefore run from N_10 to N_54, and the 20 * 20 + 20 * 5 = 500 synapses from
// S_21 to S_520.
TEST(EvolvingNetworkTrainingTest, StartNetworkIsTheMigratedTwentyTwentyFive) {
  ManualClock clock;
  EvolvingNeuralNetwork network(clock);
  EXPECT_EQ(network.Name(), "CHE_Evolved");
  EXPECT_EQ(network.NeuronCount(), 45u);
  EXPECT_EQ(network.SynapseCount(), 500u);
  const auto layers = network.Layers();
  ASSERT_EQ(layers.size(), 3u);
  EXPECT_EQ(layers[0].size(), 20u);
  EXPECT_EQ(layers[1].size(), 20u);
  EXPECT_EQ(layers[2].size(), 5u);
  EXPECT_EQ(layers[0].front(), "CHE_Main_N_10");
  EXPECT_EQ(layers[2].back(), "CHE_Main_N_54");
  EXPECT_TRUE(network.GetSynapse("CHE_Main_S_21"));
  EXPECT_TRUE(network.GetSynapse("CHE_Main_S_520"));
  const auto neurons = NeuronsById(network);
  // Inputs and outputs are protected and hidden neurons are not, so pruning can shrink only the
  // middle layer of the migrated neurons.
  EXPECT_TRUE(neurons.at("CHE_Main_N_10").is_protected);
  EXPECT_EQ(neurons.at("CHE_Main_N_10").label, "input_0");
  EXPECT_EQ(neurons.at("CHE_Main_N_30").label, "hidden_v2_0");
  EXPECT_EQ(neurons.at("CHE_Main_N_30").aux_factor2, 0.5);
  EXPECT_FALSE(neurons.at("CHE_Main_N_30").is_protected);
  EXPECT_EQ(neurons.at("CHE_Main_N_54").label, "output_4");
  EXPECT_TRUE(neurons.at("CHE_Main_N_54").is_protected);
  for (const auto& [id, n] : neurons) EXPECT_EQ(n.activation_type, 0) << id;
  // The counters are the engine network's own, from its minimal network.
  EXPECT_EQ(network.Counters().stored.neurons_created, 10);
  EXPECT_EQ(network.Counters().stored.synapses_created, 21);
  EXPECT_EQ(network.Parameters(), V3::NetworkParameters{});
  EXPECT_TRUE(InvariantsHold(network));
}

// Short input is filled up with zeros and long input is cut after 20 values. The calls made for
// comparison count as predictions too, which makes four in all.
TEST(EvolvingNetworkTrainingTest, PredictAlwaysGivesFiveFromTwentyFeatures) {
  ManualClock clock;
  EvolvingNeuralNetwork network(clock);
  std::vector<double> three{0.4, 0.5, 0.6};
  std::vector<double> padded = three;
  padded.resize(20, 0.0);
  const auto got = network.Predict(three);
  ASSERT_EQ(got.size(), 5u);
  EXPECT_EQ(got, network.Predict(padded));
  std::vector<double> thirty = Features(0.2);
  // Copied while the vector still holds 20 values; the resize that follows adds ten 7.0s, which
  // must not change the result.
  const std::vector<double> twenty = thirty;
  thirty.resize(30, 7.0);
  EXPECT_EQ(network.Predict(thirty), network.Predict(twenty));
  EXPECT_EQ(network.Counters().predictions, 4u);
  EXPECT_EQ(network.PredictionsSinceGrowth(), 4u);
}

// Growth needs more than 1000 predictions, so the thousandth itself does not switch it on.
TEST(EvolvingNetworkTrainingTest, GrowthActivatesAtTheThousandAndFirstPrediction) {
  ManualClock clock;
  EvolvingNeuralNetwork network(clock);
  for (int i = 0; i < 1000; ++i) network.Predict(Features(0.1));
  EXPECT_FALSE(network.GrowthActivated());
  network.Predict(Features(0.1));
  EXPECT_TRUE(network.GrowthActivated());
}

// After warm-up an attempt comes only once more than ten cycles have passed since the last growth.
// A growth then starts a cooldown of 5000 ms, in which a due attempt is counted as a skip and adds
// nothing.
TEST(EvolvingNetworkTrainingTest, GrowthWaitsTenCyclesAndItsCooldown) {
  ManualClock clock;
  EvolvingNeuralNetwork network(clock);
  WarmUp(network);
  // The start network's outputs are sigmoids and stay between 0 and 1, so each one misses its
  // target by at least 9.
  const std::vector<double> far(5, 10.0);  // an error far above 0.25
  for (int i = 0; i < 10; ++i) network.Train(Features(0.1), far, 0.01);
  EXPECT_EQ(network.NeuronCount(), 45u);
  EXPECT_EQ(network.Counters().growth_attempts, 0u);
  network.Train(Features(0.1), far, 0.01);
  EXPECT_EQ(network.NeuronCount(), 46u);
  EXPECT_EQ(network.Counters().growth_events, 1u);
  // A growth sets all three running figures back to zero, and the next one has to earn its ten
  // cycles again.
  EXPECT_EQ(network.CyclesSinceGrowth(), 0);
  EXPECT_EQ(network.ErrorSinceGrowth(), 0.0);
  EXPECT_EQ(network.PredictionsSinceGrowth(), 0u);
  EXPECT_EQ(network.Layers()[1].size(), 21u);

  // Inside the cooldown the eleventh cycle only counts a skip.
  clock.Advance(4999ms);
  // The first ten cycles make no attempt and the eleventh makes one, 1 ms before the cooldown
  // ends.
  for (int i = 0; i < 11; ++i) network.Train(Features(0.1), far, 0.01);
  EXPECT_EQ(network.NeuronCount(), 46u);
  EXPECT_EQ(network.Counters().growth_attempts, 2u);
  EXPECT_EQ(network.Counters().cooldown_skips, 1u);
  clock.Advance(1ms);
  // One more cycle is enough, because a skip does not set the cycle count back. The attempts are
  // then the first growth, the skip and this growth, three in all.
  network.Train(Features(0.1), far, 0.01);
  EXPECT_EQ(network.NeuronCount(), 47u);
  EXPECT_EQ(network.Counters().growth_events, 2u);
  EXPECT_EQ(network.Counters().growth_attempts, 3u);
  EXPECT_TRUE(InvariantsHold(network));
}

// The error is as large as in the growth test, so only the missing warm-up holds growth and
// pruning back.
TEST(EvolvingNetworkTrainingTest, NoGrowthOrPruningBeforeWarmUp) {
  ManualClock clock;
  EvolvingNeuralNetwork network(clock);
  for (int i = 0; i < 50; ++i) network.Train(Features(0.1), std::vector<double>(5, 10.0), 0.01);
  EXPECT_EQ(network.NeuronCount(), 45u);
  EXPECT_EQ(network.SynapseCount(), 500u);
  EXPECT_EQ(network.Counters().growth_attempts, 0u);
  EXPECT_EQ(network.Counters().prune_cycles, 0u);
  EXPECT_EQ(network.Counters().training_cycles, 50u);
  // The cycles are counted even while growth is off, and here they are already well past the ten
  // it asks for.
  EXPECT_EQ(network.CyclesSinceGrowth(), 50);
}

TEST(EvolvingNetworkTrainingTest, PruningRunsAtItsInterval) {
  ManualClock clock;
  EvolvingNeuralNetwork network(clock);
  WarmUp(network);
  // A weight below the threshold goes at the first due pruning, which comes
  // at once (the last pruning is at the clock's epoch).
  // Start weights are random and some start below the threshold: the second
  // synapse is made strong so that the first pruning leaves it.
  network.FindSynapse("CHE_Main_S_21")->weight = 0.001;
  network.FindSynapse("CHE_Main_S_22")->weight = 0.5;
  // Targets in the middle of the sigmoid's range keep each error below 0.5, so at a rate of 0.01
  // the tiny weight is not trained past the pruning threshold.
  const std::vector<double> near(5, 0.5);
  network.Train(Features(0.1), near, 0.01);
  EXPECT_FALSE(network.GetSynapse("CHE_Main_S_21"));
  // Only lower bounds are checked, so this test does not fix how much one pruning adds to the
  // counter.
  const std::uint64_t cycles = network.Counters().prune_cycles;
  EXPECT_GE(cycles, 1u);
  // FindSynapse gives a null pointer for an id that is gone, so the test has to stop here before
  // the pointer is used.
  ASSERT_NE(network.FindSynapse("CHE_Main_S_22"), nullptr);
  network.FindSynapse("CHE_Main_S_22")->weight = 0.001;
  // One millisecond short of the 10000 ms interval, measured from the pruning in the first Train
  // call.
  clock.Advance(9999ms);
  network.Train(Features(0.1), near, 0.01);
  EXPECT_TRUE(network.GetSynapse("CHE_Main_S_22"));
  clock.Advance(1ms);
  network.Train(Features(0.1), near, 0.01);
  EXPECT_FALSE(network.GetSynapse("CHE_Main_S_22"));
  EXPECT_GT(network.Counters().prune_cycles, cycles);
  EXPECT_TRUE(InvariantsHold(network));
}

// With no error the step is exactly zero for each weight and bias. The 500 synapses are still
// visited, and the visit counts as a reinforcement update and sets the use count back to 0.
TEST(EvolvingNetworkTrainingTest, TargetEqualToTheOutputChangesNoWeightButCountsTheVisits) {
  ManualClock clock;
  EvolvingNeuralNetwork network(clock);
  const auto features = Features(0.3);
  const auto output = network.Predict(features);
  // Taken after Predict, so that a difference found later can only come from Train.
  const auto synapses = SynapsesById(network);
  const auto neurons = NeuronsById(network);
  network.Train(features, output, 0.01);
  for (const auto& [id, s] : SynapsesById(network)) EXPECT_EQ(s.weight, synapses.at(id).weight) << id;
  for (const auto& [id, n] : NeuronsById(network)) EXPECT_EQ(n.bias, neurons.at(id).bias) << id;
  EXPECT_EQ(network.Counters().reinforcement_updates, 500u);
  for (const auto& [id, s] : SynapsesById(network)) EXPECT_EQ(s.use_count, 0) << id;
}

// Predict and Train are called 322 times in all, which stays below the 1001 of the warm-up, so
// neither growth nor pruning changes the network while the error is compared.
TEST(EvolvingNetworkTrainingTest, TrainingMovesTowardTheTargetAndKeepsWeightsInBounds) {
  ManualClock clock;
  EvolvingNeuralNetwork network(clock);
  const auto features = Features(0.5);
  const std::vector<double> target{0.9, 0.1, 0.9, 0.1, 0.9};
  // Root mean square error over the five outputs. Each call is a real prediction and raises the
  // use counts.
  const auto error = [&] {
    const auto out = network.Predict(features);
    double sum = 0;
    for (int i = 0; i < 5; ++i) sum += (target[i] - out[i]) * (target[i] - out[i]);
    return std::sqrt(sum / 5);
  };
  const double before = error();
  for (int i = 0; i < 300; ++i) network.Train(features, target, 0.01);
  EXPECT_LT(error(), before);

  // The huge targets drive weights against the limit of 5.0 within a few steps.
  for (int i = 0; i < 20; ++i) network.Train(features, std::vector<double>(5, 1e9), 0.01);
  bool at_limit = false;
  for (const auto& [id, s] : SynapsesById(network)) {
    ASSERT_LE(std::abs(s.weight), 5.0) << id;
    // Exactly 5.0 shows that a weight is cut off at the limit. Without this check the bound could
    // hold merely because no weight came near it.
    at_limit = at_limit || std::abs(s.weight) == 5.0;
  }
  EXPECT_TRUE(at_limit);
}

// A synapse with a use count of 0 is multiplied by 0.95 and then removed if its size is below
// 0.01. For example 0.0101 becomes 0.009595 and goes, while 0.5 becomes 0.475 and stays. Without
// warm-up Train does not prune, so the direct call is the only pruning here.
TEST(EvolvingNetworkTrainingTest, SynapticPruningDecaysOnlyUnusedSynapses) {
  ManualClock clock;
  EvolvingNeuralNetwork network(clock);
  network.FindSynapse("CHE_Main_S_30")->weight = 0.0101;            // below 0.01 once decayed
  network.Train(Features(0.2), std::vector<double>(5, 0.5), 0.01);  // every use_count back to 0
  // Taken after Train, because training moves the weights before they decay.
  const auto before = SynapsesById(network);
  network.SynapticPruning();
  const auto after = SynapsesById(network);
  EXPECT_FALSE(after.contains("CHE_Main_S_30"));
  for (const auto& [id, s] : before) {
    // Random start weights can lie below the limit too, so the expected fate is worked out for
    // each synapse rather than for S_30 alone.
    if (std::abs(s.weight * 0.95) < 0.01) {
      EXPECT_FALSE(after.contains(id)) << id;
    } else {
      ASSERT_TRUE(after.contains(id)) << id;
      EXPECT_DOUBLE_EQ(after.at(id).weight, s.weight * 0.95) << id;
    }
  }
  EXPECT_EQ(network.Counters().pruned_synapses, before.size() - after.size());

  // After a forward pass every synapse into a computed neuron was used.
  network.Predict(Features(0.2));
  const auto used = SynapsesById(network);
  network.SynapticPruning();
  for (const auto& [id, s] : SynapsesById(network)) EXPECT_EQ(s.weight, used.at(id).weight) << id;
}

// Both neurons have lost their links, but only the hidden one is counted as activated in a pass.
// That keeps its utility up, while the input's activation count stays 0 and leaves it open to
// removal.
TEST(EvolvingNetworkTrainingTest, UtilityKeepsComputedNeuronsAndRemovesStaleInputs) {
  ManualClock clock;
  V3::NeuroplasticNetwork network("X", clock);
  // A hidden neuron and an input neuron without any synapse.
  for (const auto& id : {"X_N_5", "X_N_0"}) {
    for (const auto& s : network.Synapses()) {
      if (s.from == id || s.to == id) network.RemoveSynapse(s.id);
    }
  }
  const int k = 120;
  for (int i = 0; i < k; ++i) network.Forward({1, 1, 1, 1, 1});
  network.NeuronalPruning();
  EXPECT_FALSE(network.GetNeuron("X_N_0")) << "an unlinked input at least 100 passes old goes";
  const auto hidden = network.GetNeuron("X_N_5");
  ASSERT_TRUE(hidden);
  // With k = 120 this is 0.5 * 120 / 121 + 0.1, or about 0.596.
  EXPECT_DOUBLE_EQ(hidden->utility, 0.5 * k / (k + 1) + 0.1);
  EXPECT_EQ(network.Counters().pruned_neurons, 1u);
  // The pruned input must leave its layer as well, otherwise the layer would name a missing
  // neuron.
  EXPECT_EQ(network.Layers()[0].size(), 4u);
  EXPECT_TRUE(InvariantsHold(network));
}

// Both neurons are unlinked inputs, the kind that pruning removes. The first is old enough after
// 150 passes and stays through its protection alone; the second stays because it is one pass short
// of 100.
TEST(EvolvingNetworkTrainingTest, YoungOrProtectedNeuronsStay) {
  ManualClock clock;
  EvolvingNeuralNetwork network(clock);
  for (const auto& s : network.Synapses()) {
    if (s.from == "CHE_Main_N_10") network.RemoveSynapse(s.id);
  }
  for (int i = 0; i < 150; ++i) network.Predict(Features(0.1));
  network.NeuronalPruning();
  EXPECT_TRUE(network.GetNeuron("CHE_Main_N_10")) << "a migrated input is protected";

  V3::NeuroplasticNetwork young("Y", clock);
  for (const auto& s : young.Synapses()) {
    if (s.from == "Y_N_0") young.RemoveSynapse(s.id);
  }
  for (int i = 0; i < 99; ++i) young.Forward({});
  young.NeuronalPruning();
  EXPECT_TRUE(young.GetNeuron("Y_N_0")) << "99 passes are too young";
}

// The logger is one object for the whole process, so the fixture points it at its own folder and
// restores the level afterwards. Otherwise later tests would log with these settings.
class SnapshotTest : public ::testing::Test {
 protected:
  void SetUp() override {
    old_level_ = Logger::GetInstance().GetGlobalLevel();
    Logger::GetInstance().SetLogDirectory(dir_.path());
    Logger::GetInstance().SetGlobalLevel(LogLevel::DEBUG);
  }
  void TearDown() override {
    Logger::GetInstance().SetGlobalLevel(old_level_);
    // TearDown runs before the fixture's members are destroyed, so the logger lets go of the
    // folder before dir_ ends.
    Logger::GetInstance().SetLogDirectory({});
  }
  std::string ServiceLog() const { return vantorix::testing::ReadFile(dir_.path() / "log" / "service_main.log"); }

  vantorix::testing::TempFolder dir_;
  int old_level_ = LogLevel::INFO;
};

// The error sum is kept in millionths: 80,000,000 stands for 80.0, and divided by 400 predictions
// it gives 0.2000. With 0 predictions nothing is logged, which also avoids a division by zero.
TEST_F(SnapshotTest, AverageErrorDividesBySnapshotPredictions) {
  ManualClock clock;
  V3::testing::CounterProbe network("X", clock);
  network.SetErrorSumMicro(80'000'000);
  network.EmitEvolutionSnapshot("predict", 400);
  network.EmitEvolutionSnapshot("predict", 0);
  const std::string log = ServiceLog();
  EXPECT_NE(log.find("[CHE EVOLUTION][predict] preds=400 avg_err=0.2000 max_err=0.0000 growth=0/0 cooldown_skips=0 "
                     "prune_cycles=0 pruned_synapses=0 pruned_neurons=0 reinforcement_updates=0 specialists=0"),
            std::string::npos)
      << log;
  EXPECT_EQ(log.find("preds=0 "), std::string::npos);
}

TEST_F(SnapshotTest, WarmUpAndEvolutionReportsAreLoggedOnce) {
  ManualClock clock;
  EvolvingNeuralNetwork network(clock);
  // Passes 200, 1000 and 1200, where snapshots are expected, and 1001, where growth switches on.
  for (int i = 0; i < 1205; ++i) network.Predict(Features(0.1));
  network.Neurogenesis(0.9, 1);
  network.PrintEvolutionStats();
  const std::string log = ServiceLog();
  const std::string activated = "[EVOLUTION] Growth capability activated after warmup (1001 predictions)";
  ASSERT_NE(log.find(activated), std::string::npos) << log;
  // Searches again from one character past the first hit, so a second copy of the message would be
  // found.
  EXPECT_EQ(log.find(activated, log.find(activated) + 1), std::string::npos);
  for (const char* preds : {"preds=200 ", "preds=1000 ", "preds=1200 "}) {
    // The space after each number keeps 200 from matching a longer number such as 2000.
    EXPECT_NE(log.find(std::string("[CHE EVOLUTION][predict] ") + preds), std::string::npos) << preds;
  }
  // New ids use the engine network's own name and its counter, which stands at 10 after its
  // minimal network. They cannot clash with the migrated CHE_Main ids.
  EXPECT_NE(log.find("[NEUROGENESIS] Added neuron CHE_Evolved_N_10 in layer 1 (error=0.9, incoming="),
            std::string::npos);
  EXPECT_NE(log.find("Current v3: 46 neurons, "), std::string::npos);
  // One neuron more than the 45 at the start is 1 / 45, or 2.22222 percent.
  EXPECT_NE(log.find("Growth: +1 neurons (+2.22222%)"), std::string::npos) << log;
  EXPECT_NE(log.find("Growth enabled: YES"), std::string::npos);
}

}  // namespace
}  // namespace Vantorix::CHE
