/*
 * Flattens a graph addressed by ids into arrays of handles, reading the graph without changing it.
 * CompileForwardPlan stamps the plan with the graph's version, resolves the first and last layers,
 * and lays the edges of each computed neuron side by side in one shared array. With three layers
 * or more it also fills the two synapse tables that training indexes by position.
 */
#include "Core/che_v3/forward_plan.h"

namespace Vantorix::CHE::V3 {
namespace {

// Unknown ids stay in as kNoHandle, so positions still match the layer's list.
std::vector<Handle> Resolve(const NetworkGraph& graph, const std::vector<std::string>& ids) {
  std::vector<Handle> handles;
  handles.reserve(ids.size());
  for (const auto& id : ids) handles.push_back(graph.NeuronHandle(id));
  return handles;
}

Handle Between(const NetworkGraph& graph, Handle from, Handle to) {
  return from == kNoHandle || to == kNoHandle ? kNoHandle : graph.PairSynapse(from, to);
}

}  // namespace

ForwardPlan CompileForwardPlan(const NetworkGraph& graph) {
  ForwardPlan plan;
  plan.version = graph.Version();
  plan.compiled = true;
  const auto& layers = graph.Layers();
  if (layers.empty()) return plan;
  plan.inputs = Resolve(graph, layers.front());
  plan.outputs = Resolve(graph, layers.back());
  for (std::size_t l = 1; l < layers.size(); ++l) {
    for (const auto& id : layers[l]) {
      const Handle q = graph.NeuronHandle(id);
      if (q == kNoHandle) continue;
      // The range is half open: 3 edges added after 40 others give 40 to 43. A neuron without
      // edges still gets a step, with an empty range.
      ForwardPlan::Step step{q, static_cast<std::uint32_t>(plan.edges.size()), 0};
      for (const auto& source : graph.NeuronAt(q).sources) {
        const Handle s = graph.NeuronHandle(source);
        const Handle synapse = Between(graph, s, q);
        if (synapse != kNoHandle) plan.edges.push_back({s, synapse});
      }
      step.end_edge = static_cast<std::uint32_t>(plan.edges.size());
      plan.steps.push_back(step);
    }
  }
  if (layers.size() >= 3) {
    plan.input_layer = Resolve(graph, layers[0]);
    plan.hidden_layer = Resolve(graph, layers[1]);
    plan.output_layer = Resolve(graph, layers[2]);
    for (Handle k : plan.output_layer) {
      // Missing synapses are stored too, or later entries would shift: with 20 hidden neurons, k =
      // 1 and j = 3 must be at 23.
      for (Handle j : plan.hidden_layer) plan.hidden_to_output.push_back(Between(graph, j, k));
    }
    for (Handle j : plan.hidden_layer) {
      for (Handle i : plan.input_layer) plan.input_to_hidden.push_back(Between(graph, i, j));
    }
  }
  return plan;
}

}  // namespace Vantorix::CHE::V3
