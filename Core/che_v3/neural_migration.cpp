// The conversion of the earlier fixed network into an evolving one.

#include "Core/che_v3/neural_migration.h"

#include "Core/shared-utils/logger.h"

namespace Vantorix::CHE {

std::unique_ptr<V3::NeuroplasticNetwork> NeuralMigration::MigrateFromV2(const NeuralNetwork& old, const Clock& clock) {
  auto network = std::make_unique<V3::NeuroplasticNetwork>("CHE_Main", clock);
  V3::NeuroplasticNetwork& n = *network;
  VLOG_DEBUG(SERVICE_MAIN, "\n[MIGRATION] Starting CHE v2 ??? v3 evolution...");
  // The network is private to this function: no lock is needed.
  n.ClearStructure();
  n.graph_.ResizeLayers(3);

  VLOG_DEBUG(SERVICE_MAIN, "[MIGRATION] Creating input layer ({} neurons)...", old.input_size);
  std::vector<std::string> inputs;
  for (std::size_t i = 0; i < old.input_size; ++i) {
    V3::Neuron& neuron = n.CreateNeuron();
    neuron.label = "input_" + std::to_string(i);
    neuron.activation_type = 0;
    neuron.is_protected = true;
    inputs.push_back(neuron.id);
    n.graph_.AppendToLayer(0, neuron.id);
  }
  VLOG_DEBUG(SERVICE_MAIN, "[MIGRATION] Creating hidden layer ({} neurons)...", old.hidden_size);
  std::vector<std::string> hidden;
  for (std::size_t i = 0; i < old.hidden_size; ++i) {
    V3::Neuron& neuron = n.CreateNeuron();
    neuron.label = "hidden_v2_" + std::to_string(i);
    neuron.activation_type = 0;
    neuron.aux_factor2 = 0.5;
    neuron.bias = old.b1[i];
    hidden.push_back(neuron.id);
    n.graph_.AppendToLayer(1, neuron.id);
  }
  VLOG_DEBUG(SERVICE_MAIN, "[MIGRATION] Creating output layer ({} neurons)...", old.output_size);
  std::vector<std::string> outputs;
  for (std::size_t i = 0; i < old.output_size; ++i) {
    V3::Neuron& neuron = n.CreateNeuron();
    neuron.label = "output_" + std::to_string(i);
    neuron.activation_type = 0;
    neuron.is_protected = true;
    neuron.bias = old.b2[i];
    outputs.push_back(neuron.id);
    n.graph_.AppendToLayer(2, neuron.id);
  }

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
