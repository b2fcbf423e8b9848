#pragma once
// The records of the evolving network: one neuron, one synapse, and the
// generator of their identifiers. Neurons and synapses name each other by id
// string; the graph (network_graph.h) keeps the tables that own them.

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

namespace Vantorix::CHE::V3 {

struct Neuron {
  std::string id;
  double output = 0.0;  // from the last forward pass
  double bias = 0.0;
  double aux_factor1 = 1.0;  // 2.0 for a grown neuron; stored, read by nothing
  double utility = 0.5;      // recomputed by neuronal pruning
  double aux_factor2 = 1.0;  // stored, read by nothing
  std::int32_t age = 0;      // forward passes the neuron has been through
  std::int32_t activation_count = 0;
  std::int32_t last_active_age = 0;
  bool is_protected = false;  // never removed by neuronal pruning
  bool is_grown = false;
  std::int32_t activation_type = 0;  // see Activate (activation.h)
  std::vector<std::string> sources;  // neurons with a synapse into this one, in creation order
  std::vector<std::string> targets;  // neurons this one has a synapse into, in creation order
  std::string label;
  std::string aux_label;  // stored, read by nothing

  bool operator==(const Neuron&) const = default;
};

struct Synapse {
  std::string id;
  std::string from;
  std::string to;
  double weight = 0.0;
  double strength = 1.0;  // stored, read by nothing
  double activity = 0.0;  // pruning removes a weak synapse only below 0.1
  std::int32_t aux_count = 0;
  std::int32_t use_count = 0;  // forward passes that used it since the last training step
  double aux_value = 0.0;      // stored, read by nothing

  bool operator==(const Synapse&) const = default;
};

// prefix + "_" + a counter that starts at 0; thread-safe.
class IdGenerator {
 public:
  explicit IdGenerator(std::string prefix) : prefix_(std::move(prefix)) {}
  std::string NextId() { return prefix_ + "_" + std::to_string(counter_.fetch_add(1)); }

 private:
  std::atomic<std::uint64_t> counter_{0};
  const std::string prefix_;
};

}  // namespace Vantorix::CHE::V3
