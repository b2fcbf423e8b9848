#pragma once
// What the evolving network's suites share: a check of the graph's
// invariants over the network's copies, a forward pass computed the plain way
// (by searching the synapse table for every pair), and a network whose
// protected counters a test may set.

#include <algorithm>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "Core/che_v3/activation.h"
#include "Core/che_v3/evolving_network.h"

namespace Vantorix::CHE::V3::testing {

inline ::testing::AssertionResult InvariantsHold(const NeuroplasticNetwork& network) {
  std::map<std::string, Neuron> neurons;
  for (auto& n : network.Neurons()) {
    if (!neurons.emplace(n.id, n).second) return ::testing::AssertionFailure() << "two neurons " << n.id;
  }
  const auto names = [&](const std::string& id) { return neurons.contains(id); };
  for (const auto& [id, n] : neurons) {
    for (const auto& s : n.sources) {
      if (!names(s)) return ::testing::AssertionFailure() << id << " has source " << s;
    }
    for (const auto& t : n.targets) {
      if (!names(t)) return ::testing::AssertionFailure() << id << " has target " << t;
    }
  }
  std::set<std::string> synapse_ids;
  std::set<std::pair<std::string, std::string>> pairs;
  for (const auto& s : network.Synapses()) {
    if (!synapse_ids.insert(s.id).second) return ::testing::AssertionFailure() << "two synapses " << s.id;
    if (!names(s.from) || !names(s.to)) return ::testing::AssertionFailure() << s.id << " has a loose end";
    if (!pairs.emplace(s.from, s.to).second) return ::testing::AssertionFailure() << "pair twice: " << s.id;
    const auto& targets = neurons[s.from].targets;
    const auto& sources = neurons[s.to].sources;
    if (std::find(targets.begin(), targets.end(), s.to) == targets.end() ||
        std::find(sources.begin(), sources.end(), s.from) == sources.end()) {
      return ::testing::AssertionFailure() << s.id << " missing from its ends' lists";
    }
  }
  for (const auto& layer : network.Layers()) {
    for (const auto& id : layer) {
      if (!names(id)) return ::testing::AssertionFailure() << "layer names " << id;
    }
  }
  if (network.NeuronCount() != neurons.size() || network.SynapseCount() != synapse_ids.size()) {
    return ::testing::AssertionFailure() << "counts differ from the tables";
  }
  return ::testing::AssertionSuccess();
}

// The outputs a forward pass gives, computed from the copies by searching the
// synapse list for every (source, target) pair.
inline std::vector<double> PlainForward(const NeuroplasticNetwork& network, const std::vector<double>& input) {
  std::map<std::string, Neuron> neurons;
  for (auto& n : network.Neurons()) neurons.emplace(n.id, n);
  const std::vector<Synapse> synapses = network.Synapses();
  const auto layers = network.Layers();
  for (auto& [id, n] : neurons) n.output = 0.0;
  for (std::size_t i = 0; i < layers[0].size() && i < input.size(); ++i) neurons[layers[0][i]].output = input[i];
  for (std::size_t l = 1; l < layers.size(); ++l) {
    for (const auto& q : layers[l]) {
      Neuron& target = neurons[q];
      double sum = target.bias;
      for (const auto& s : target.sources) {
        for (const auto& synapse : synapses) {
          if (synapse.from == s && synapse.to == q) {
            sum += synapse.weight * neurons[s].output;
            break;
          }
        }
      }
      target.output = Activate(target.activation_type, sum);
    }
  }
  std::vector<double> out;
  for (const auto& id : layers.back()) out.push_back(neurons[id].output);
  return out;
}

inline std::map<std::string, Neuron> NeuronsById(const NeuroplasticNetwork& network) {
  std::map<std::string, Neuron> out;
  for (auto& n : network.Neurons()) out.emplace(n.id, n);
  return out;
}

inline std::map<std::string, Synapse> SynapsesById(const NeuroplasticNetwork& network) {
  std::map<std::string, Synapse> out;
  for (auto& s : network.Synapses()) out.emplace(s.id, s);
  return out;
}

// A network whose error counter a test may set, and that loads a file's
// bytes from memory (the path only names it in the log).
class CounterProbe : public NeuroplasticNetwork {
 public:
  using NeuroplasticNetwork::LoadFromBytes;
  using NeuroplasticNetwork::NeuroplasticNetwork;
  void SetErrorSumMicro(std::uint64_t value) { error_sum_micro_ = value; }
};

}  // namespace Vantorix::CHE::V3::testing
