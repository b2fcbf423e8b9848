// The conversion of the earlier fixed network into an evolving one.

#include "Core/che_v3/neural_migration.h"

#include <optional>
#include <string>
#include <vector>

#include "Core/shared-utils/logger.h"

namespace Vantorix::CHE {

std::unique_ptr<V3::NeuroplasticNetwork> NeuralMigration::MigrateFromV2(const NeuralNetwork& old, const Clock& clock) {
  auto network = std::make_unique<V3::NeuroplasticNetwork>("CHE_Main", clock);
  V3::NeuroplasticNetwork& n = *network;
  VLOG_DEBUG(SERVICE_MAIN, "\n[MIGRATION] Starting CHE v2 ??? v3 evolution...");
  // The network is private to this function: no lock is needed.
  n.ClearStructure();
  n.graph_.ResizeLayers(3);

  // One layer of the old network: its neurons in order, each labelled with
  // the prefix and its index, with the old bias where the layer had one (the
  // inputs have none) and the hidden layer's own mixing factor.
  const auto layer = [&n](std::size_t index, const char* name, std::size_t size, const std::string& prefix,
                          const std::vector<double>* biases, bool is_protected, std::optional<double> aux_factor2) {
    VLOG_DEBUG(SERVICE_MAIN, "[MIGRATION] Creating {} layer ({} neurons)...", name, size);
    std::vector<std::string> ids;
    for (std::size_t i = 0; i < size; ++i) {
      V3::Neuron& neuron = n.CreateNeuron();
      neuron.label = prefix + std::to_string(i);
      neuron.activation_type = 0;
      if (is_protected) neuron.is_protected = true;
      if (aux_factor2) neuron.aux_factor2 = *aux_factor2;
      if (biases) neuron.bias = (*biases)[i];
      ids.push_back(neuron.id);
      n.graph_.AppendToLayer(index, neuron.id);
    }
    return ids;
  };
  const std::vector<std::string> inputs = layer(0, "input", old.input_size, "input_", nullptr, true, std::nullopt);
  const std::vector<std::string> hidden = layer(1, "hidden", old.hidden_size, "hidden_v2_", &old.b1, false, 0.5);
  const std::vector<std::string> outputs = layer(2, "output", old.output_size, "output_", &old.b2, true, std::nullopt);

  VLOG_DEBUG(SERVICE_MAIN, "[MIGRATION] Creating synaptic connections...");
  // The old weight is kept as it is, 0 included (CreateSynapse would draw a
  // random weight for 0).
  const auto connect = [&n](const std::string& from, const std::string& to, double weight) {
    n.CreateSynapse(from, to, weight == 0.0 ? 1.0 : weight).weight = weight;
  };
  for (std::size_t i = 0; i < old.input_size; ++i) {
    for (std::size_t j = 0; j < old.hidden_size; ++j) connect(inputs[i], hidden[j], old.W1[i][j]);
  }
  for (std::size_t i = 0; i < old.hidden_size; ++i) {
    for (std::size_t j = 0; j < old.output_size; ++j) connect(hidden[i], outputs[j], old.W2[i][j]);
  }

  VLOG_DEBUG(SERVICE_MAIN, "[MIGRATION] Migration complete!");
  VLOG_DEBUG(SERVICE_MAIN, "[MIGRATION] Network now has growth capability while preserving v2 structure");
  VLOG_DEBUG(SERVICE_MAIN, "[MIGRATION] Current: 20-20-5 architecture (45 neurons, 500 synapses)");
  VLOG_DEBUG(SERVICE_MAIN, "[MIGRATION] Can grow to: unlimited neurons and connections!");
  return network;
}

}  // namespace Vantorix::CHE
