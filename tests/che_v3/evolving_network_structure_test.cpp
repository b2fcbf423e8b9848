// The evolving network's graph: the minimal network, ids, the primitives that
// add and remove neurons and synapses, the forward pass and its activations.

#include <cmath>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "Core/che_v3/activation.h"
#include "Core/che_v3/evolving_network.h"
#include "network_test_support.h"

namespace Vantorix::CHE::V3 {
namespace {

using testing::InvariantsHold;
using testing::NeuronsById;
using testing::PlainForward;
using testing::SynapsesById;

// Ids run on through the layers in creation order, so inputs take 0 to 4, hidden neurons 5 to 7
// and outputs 8 and 9. Linking each layer fully to the next gives 5 * 3 + 3 * 2 = 21 synapses,
// numbered 0 to 20.
TEST(EvolvingNetworkStructureTest, NewNetworkIsTheMinimalFiveThreeTwo) {
  ManualClock clock;
  NeuroplasticNetwork network("X", clock);
  const auto layers = network.Layers();
  ASSERT_EQ(layers.size(), 3u);
  EXPECT_EQ(layers[0], (std::vector<std::string>{"X_N_0", "X_N_1", "X_N_2", "X_N_3", "X_N_4"}));
  EXPECT_EQ(layers[1], (std::vector<std::string>{"X_N_5", "X_N_6", "X_N_7"}));
  EXPECT_EQ(layers[2], (std::vector<std::string>{"X_N_8", "X_N_9"}));
  EXPECT_EQ(network.NeuronCount(), 10u);
  EXPECT_EQ(network.SynapseCount(), 21u);
  for (int i = 0; i <= 20; ++i) EXPECT_TRUE(network.GetSynapse("X_S_" + std::to_string(i))) << i;
  EXPECT_FALSE(network.GetSynapse("X_S_21"));
  // The counters include what the constructor builds, so a new network starts at 10 and 21 rather
  // than at 0.
  const auto counters = network.Counters().stored;
  EXPECT_EQ(counters.neurons_created, 10);
  EXPECT_EQ(counters.synapses_created, 21);
  EXPECT_EQ(network.GetNeuron("X_N_3")->label, "input_3");
  EXPECT_EQ(network.GetNeuron("X_N_6")->label, "hidden_1");
  EXPECT_EQ(network.GetNeuron("X_N_6")->activation_type, 5);
  EXPECT_EQ(network.GetNeuron("X_N_9")->label, "output_1");
  EXPECT_EQ(network.GetNeuron("X_N_9")->activation_type, 0);
  const Neuron input = *network.GetNeuron("X_N_0");
  // Compared as a vector, so the order of the links is fixed as well as their ends.
  EXPECT_EQ(input.targets, (std::vector<std::string>{"X_N_5", "X_N_6", "X_N_7"}));
  EXPECT_EQ(input.utility, 0.5);
  EXPECT_EQ(input.aux_factor1, 1.0);
  // For an input only the range 0 to 6 is fixed, while the hidden and output neurons checked above
  // have one set type each.
  EXPECT_GE(input.activation_type, 0);
  EXPECT_LE(input.activation_type, 6);
  EXPECT_EQ(network.GetNeuron("X_N_8")->sources, (std::vector<std::string>{"X_N_5", "X_N_6", "X_N_7"}));
  EXPECT_TRUE(InvariantsHold(network));
}

// Values beyond the fifth are dropped and absent ones read as 0, so an input of another length,
// even an empty one, still gives two outputs.
TEST(EvolvingNetworkStructureTest, InputLongerOrShorterThanLayerZero) {
  ManualClock clock;
  NeuroplasticNetwork network("X", clock);
  const std::vector<double> five{0.1, 0.2, 0.3, 0.4, 0.5};
  struct Case {
    std::vector<double> input;
    std::vector<double> same_as;
  } cases[] = {
      {{0.1, 0.2, 0.3, 0.4, 0.5, 9.0, -9.0}, five},
      {{0.1, 0.2}, {0.1, 0.2, 0.0, 0.0, 0.0}},
      {{}, {0.0, 0.0, 0.0, 0.0, 0.0}},
  };
  for (const auto& c : cases) {
    const auto got = network.Forward(c.input);
    ASSERT_EQ(got.size(), 2u);
    // Both passes run on one network, so exact equality needs a pass to leave weights and biases
    // alone.
    EXPECT_EQ(got, network.Forward(c.same_as)) << c.input.size() << " inputs";
  }
}

// The reference pass runs between two real ones, yet each age ends at 2: PlainForward must not
// touch the figures that Forward keeps.
TEST(EvolvingNetworkStructureTest, TwoPassesGiveOneOutputAndAgeEveryNeuron) {
  ManualClock clock;
  NeuroplasticNetwork network("X", clock);
  const std::vector<double> input{0.3, -0.7, 1.5, 0.0, 2.0};
  const auto first = network.Forward(input);
  EXPECT_EQ(first, PlainForward(network, input));
  EXPECT_EQ(network.Forward(input), first);
  for (const auto& [id, n] : NeuronsById(network)) {
    EXPECT_EQ(n.age, 2) << id;
    const bool input_neuron = n.label.rfind("input_", 0) == 0;
    EXPECT_EQ(n.activation_count, input_neuron ? 0 : 2) << id;
    // The second pass notes the age before raising it, which gives 1 and not 2. Input neurons are
    // not counted as activated, so both figures stay 0 for them.
    EXPECT_EQ(n.last_active_age, input_neuron ? 0 : 1) << id;
  }
  for (const auto& [id, s] : SynapsesById(network)) EXPECT_EQ(s.use_count, 2) << id;
}

// An error of 0.5 is above the growth threshold, so all 40 calls must add a neuron: 10 + 40 = 50
// in total and 3 + 40 = 43 in layer 1.
TEST(EvolvingNetworkStructureTest, GrownNetworkWithLateralLinksMatchesThePlainPass) {
  ManualClock clock;
  NeuroplasticNetwork network("X", clock);
  for (int i = 0; i < 40; ++i) network.Neurogenesis(0.5, 1);
  ASSERT_EQ(network.NeuronCount(), 50u);
  const auto layers = network.Layers();
  ASSERT_EQ(layers[1].size(), 43u);
  // Links inside layer 1 read their source as it stands: 0 when it comes later.
  int lateral = 0;
  for (const auto& [id, s] : SynapsesById(network)) {
    const bool from_hidden = std::find(layers[1].begin(), layers[1].end(), s.from) != layers[1].end();
    const bool to_hidden = std::find(layers[1].begin(), layers[1].end(), s.to) != layers[1].end();
    lateral += from_hidden && to_hidden;
  }
  // Without at least one link inside layer 1 the comparison below would pass without covering that
  // case.
  ASSERT_GT(lateral, 0);
  EXPECT_TRUE(InvariantsHold(network));
  for (const std::vector<double>& input : {std::vector<double>{0.9, 0.1, -0.4, 0.6, 0.2}, std::vector<double>{}}) {
    const auto expected = PlainForward(network, input);
    const auto got = network.Forward(input);
    ASSERT_EQ(got.size(), expected.size());
    // Allows a few units in the last place, because the same terms added in another order can
    // round differently.
    for (std::size_t i = 0; i < got.size(); ++i) EXPECT_DOUBLE_EQ(got[i], expected[i]) << i;
  }
}

// A weight of 0.0 asks for a random non-zero one, while 0.7 is stored as given. The ends need not
// lie in neighbouring layers: the first two calls link the two outputs to each other, one in each
// direction.
TEST(EvolvingNetworkStructureTest, CreateSynapseWeightsAndLooseEnds) {
  ManualClock clock;
  NeuroplasticNetwork network("X", clock);
  const Synapse random = network.CreateSynapse("X_N_8", "X_N_9", 0.0);
  EXPECT_NE(random.weight, 0.0);
  EXPECT_EQ(random.strength, 1.0);
  EXPECT_EQ(random.id, "X_S_21");
  EXPECT_EQ(network.CreateSynapse("X_N_9", "X_N_8", 0.7).weight, 0.7);
  // The synapse is kept and listed at its target although its source does not exist, so code that
  // follows a source id must cope with finding no neuron.
  const std::string loose = network.CreateSynapse("nobody", "X_N_9", 0.7).id;
  EXPECT_TRUE(network.GetSynapse(loose));
  EXPECT_EQ(network.GetNeuron("X_N_9")->sources.back(), "nobody");
  EXPECT_EQ(network.Counters().stored.synapses_created, 24);
  // A source that names no neuron adds nothing to the pass.
  const std::vector<double> input{0.2, 0.4, 0.6, 0.8, 1.0};
  EXPECT_EQ(network.Forward(input), PlainForward(network, input));
}

// X_N_6 has 5 synapses from the inputs and 2 to the outputs, so 7 go with it and 14 stay. The
// lists of its former neighbours must lose its id too, or they would name a neuron that is gone.
TEST(EvolvingNetworkStructureTest, RemoveNeuronTakesItsSynapsesAndEveryMention) {
  ManualClock clock;
  NeuroplasticNetwork network("X", clock);
  network.RemoveNeuron("X_N_6");
  EXPECT_FALSE(network.GetNeuron("X_N_6"));
  EXPECT_EQ(network.NeuronCount(), 9u);
  EXPECT_EQ(network.SynapseCount(), 21u - 5u - 2u);
  EXPECT_EQ(network.Layers()[1], (std::vector<std::string>{"X_N_5", "X_N_7"}));
  EXPECT_EQ(network.GetNeuron("X_N_0")->targets, (std::vector<std::string>{"X_N_5", "X_N_7"}));
  EXPECT_EQ(network.GetNeuron("X_N_9")->sources, (std::vector<std::string>{"X_N_5", "X_N_7"}));
  const auto counters = network.Counters().stored;
  EXPECT_EQ(counters.neurons_removed, 1);
  EXPECT_EQ(counters.synapses_removed, 7);
  EXPECT_TRUE(InvariantsHold(network));
  const std::vector<double> input{1, 2, 3, 4, 5};
  EXPECT_EQ(network.Forward(input), PlainForward(network, input));

  // Removing an id that is already gone or never existed does nothing, and the counters only count
  // real removals.
  network.RemoveNeuron("X_N_6");
  network.RemoveSynapse("X_S_999");
  EXPECT_EQ(network.Counters().stored.neurons_removed, 1);
  EXPECT_EQ(network.Counters().stored.synapses_removed, 7);
}

TEST(EvolvingNetworkStructureTest, RemovedPairCanBeJoinedAgain) {
  ManualClock clock;
  NeuroplasticNetwork network("X", clock);
  network.RemoveSynapse("X_S_0");  // X_N_0 -> X_N_5
  EXPECT_EQ(network.GetNeuron("X_N_0")->targets, (std::vector<std::string>{"X_N_6", "X_N_7"}));
  network.CreateSynapse("X_N_0", "X_N_5", 3.0);
  // The one non-zero input goes to X_N_0, the source of the rejoined synapse.
  const std::vector<double> input{1, 0, 0, 0, 0};
  EXPECT_EQ(network.Forward(input), PlainForward(network, input));
  EXPECT_TRUE(InvariantsHold(network));
}

TEST(EvolvingNetworkStructureTest, ActivationsByType) {
  struct Case {
    // Types outside 0 to 6, here 9 and -1, are no error: they give the same result as type 1,
    // tanh.
    int type;
    double x;
    // For type 6 at x = 1 the inner term x + 0.044715 * x^3 becomes 1.044715, which is why the sum
    // in the table has no x in it.
    double expected;
  } cases[] = {
      {0, 0.0, 0.5},
      {1, 0.5, std::tanh(0.5)},
      {9, 0.5, std::tanh(0.5)},
      {-1, -0.5, std::tanh(-0.5)},
      {2, -3.0, 0.0},
      {2, 3.0, 3.0},
      {3, -2.0, -0.02},
      {3, 2.0, 2.0},
      {4, -1.0, std::exp(-1.0) - 1.0},
      {4, 1.5, 1.5},
      {5, 2.0, 2.0 / (1.0 + std::exp(-2.0))},
      {6, 1.0, 0.5 * (1.0 + std::tanh(std::sqrt(2.0 / M_PI) * (1.0 + 0.044715)))},
  };
  for (const auto& c : cases) EXPECT_DOUBLE_EQ(Activate(c.type, c.x), c.expected) << "type " << c.type;
}

// The threshold is 0.25 and counts as reached when equal. The error of 0.9 would be enough to
// grow, so only its layer index 3, one past the last layer, stops that call.
TEST(EvolvingNetworkStructureTest, NeurogenesisBelowThresholdOrBeyondTheLayersChangesNothing) {
  ManualClock clock;
  NeuroplasticNetwork network("X", clock);
  network.Neurogenesis(0.2, 1);
  network.Neurogenesis(0.9, 3);
  EXPECT_EQ(network.NeuronCount(), 10u);
  network.Neurogenesis(0.25, -1);  // at the threshold, into layer 1
  ASSERT_EQ(network.NeuronCount(), 11u);
  const Neuron grown = *network.GetNeuron("X_N_10");
  // The label's number is one above the id's, because ids count from 0 and this is the eleventh
  // neuron.
  EXPECT_EQ(grown.label, "adaptive_11");
  EXPECT_TRUE(grown.is_grown);
  EXPECT_EQ(grown.aux_factor1, 2.0);
  EXPECT_EQ(network.Layers()[1].back(), "X_N_10");
  // A grown neuron must be linked on both sides, or it would take no part in the output.
  EXPECT_GE(grown.sources.size(), 1u);
  EXPECT_GE(grown.targets.size(), 1u);
  EXPECT_TRUE(InvariantsHold(network));
}

}  // namespace
}  // namespace Vantorix::CHE::V3
