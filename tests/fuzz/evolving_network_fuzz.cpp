// The evolving network's weights file. A file that decodes must encode and
// decode again to a network.
#include <cstdlib>

#include "Core/che_v3/network_file.h"
#include "tests/fuzz/fuzz_input.h"
#include "tests/fuzz/model_overlay.h"

namespace {

namespace V3 = Vantorix::CHE::V3;

// Sources and targets hold the ids of neighbouring neurons, so the caller must keep them in step
// with the synapses it adds.
V3::Neuron MakeNeuron(std::string id, std::vector<std::string> sources, std::vector<std::string> targets) {
  V3::Neuron n;
  n.id = std::move(id);
  n.bias = 0.1;
  n.sources = std::move(sources);
  n.targets = std::move(targets);
  return n;
}

V3::Synapse MakeSynapse(std::string id, std::string from, std::string to) {
  V3::Synapse s;
  s.id = std::move(id);
  s.from = std::move(from);
  s.to = std::move(to);
  s.weight = 0.5;
  return s;
}

// Three layers, a -> b -> c.
std::string ValidFile() {
  // Each link is stated twice: syn_0 joins in_0 to hidden_0, which is also the target of in_0 and
  // has in_0 as its source. Change both sides together.
  V3::NetworkGraph graph;
  graph.InsertNeuron(MakeNeuron("in_0", {}, {"hidden_0"}));
  graph.InsertNeuron(MakeNeuron("hidden_0", {"in_0"}, {"out_0"}));
  graph.InsertNeuron(MakeNeuron("out_0", {"hidden_0"}, {}));
  graph.InsertSynapse(MakeSynapse("syn_0", "in_0", "hidden_0"), false);
  graph.InsertSynapse(MakeSynapse("syn_1", "hidden_0", "out_0"), false);
  graph.SetLayers({{"in_0"}, {"hidden_0"}, {"out_0"}});
  return V3::EncodeNetworkFile({}, {}, graph);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // Built on the first input and reused; ModelFileInput edits a copy, so one input's changes never
  // reach the next.
  static const std::string valid = ValidFile();
  const std::string file = vantorix::fuzz::ModelFileInput(vantorix::fuzz::AsText(data, size), valid);
  const V3::NetworkFileDecode decoded = V3::DecodeNetworkFile(file);
  // A refused file is a normal result. An accepted one must have contents and decode with kOk
  // after encoding; the two graphs are not compared.
  if (decoded.status == V3::NetworkFileStatus::kOk) {
    if (!decoded.contents) std::abort();
    const auto& contents = *decoded.contents;
    const std::string again = V3::EncodeNetworkFile(contents.parameters, contents.counters, contents.graph);
    if (V3::DecodeNetworkFile(again).status != V3::NetworkFileStatus::kOk) std::abort();
  }
  return 0;
}
