#pragma once
// The graph compiled for the forward pass and the training step: every
// (source, target) lookup of a pass resolved once to handles, so a pass costs
// one step per synapse. A plan is valid for the graph version it was compiled
// from; any change of structure makes the owner compile it again.
//
// The plan follows the graph exactly as a pass by ids would: each computed
// neuron's sources in list order (a source that names no neuron, or has no
// synapse into the neuron, is left out, as it would add nothing), layers in
// order, a neuron listed twice computed twice.

#include <cstdint>
#include <vector>

#include "Core/che_v3/network_graph.h"

namespace Vantorix::CHE::V3 {

struct ForwardPlan {
  struct Edge {
    Handle source;
    Handle synapse;
  };
  struct Step {
    Handle neuron;
    std::uint32_t first_edge;
    std::uint32_t end_edge;
  };

  std::uint64_t version = 0;
  bool compiled = false;
  std::vector<Handle> inputs;  // layer 0 in order; kNoHandle for an id that names nothing
  std::vector<Step> steps;     // layers 1 to last, in order
  std::vector<Edge> edges;
  std::vector<Handle> outputs;  // last layer in order

  // The three layers the training step works on (empty when the graph has
  // fewer), and the synapse between each pair of neighbours:
  // hidden_to_output[k * hidden.size() + j], input_to_hidden[j * input.size() + i].
  std::vector<Handle> input_layer, hidden_layer, output_layer;
  std::vector<Handle> hidden_to_output;
  std::vector<Handle> input_to_hidden;
};

ForwardPlan CompileForwardPlan(const NetworkGraph& graph);

}  // namespace Vantorix::CHE::V3
