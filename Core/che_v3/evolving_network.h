#pragma once
// The growable graph under the engine's evolving network: named neurons in an
// ordered list of layers (layer 0 takes the input, the last gives the output)
// and named, directed, weighted synapses; the primitives that add and remove
// them, the forward pass, growth (neurogenesis), pruning and the network's
// weights file (neural_network.dat, written in version 2, read in 1 and 2).
//
// Thread safety: the network lock guards the graph. InitializeMinimal,
// Forward, Neurogenesis, NeuronalPruning, SynapticPruning, LoadFromFile,
// SaveToFile (while it serialises) and the copies (Layers, Neurons, ...) take it; the primitives
// (CreateNeuron, CreateSynapse, ConnectLayers, RemoveNeuron, RemoveSynapse,
// FindNeuron, FindSynapse) do not: they run inside those, or on a network no
// other thread can see yet. The lock is not recursive. The counters and the
// table sizes are atomics, read without the lock.

#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "Core/che_v3/forward_plan.h"
#include "Core/che_v3/network_graph.h"
#include "Core/che_v3/network_records.h"
#include "Core/shared-utils/clock.h"

namespace Vantorix::CHE {
class NeuralMigration;
}

namespace Vantorix::CHE::V3 {

// The tunable figures of a network; all of them are stored in its file.
struct NetworkParameters {
  double growth_threshold = 0.25;  // error at or above which growth adds a neuron
  double prune_threshold = 0.01;   // absolute weight below which a synapse is weak
  double utility_threshold = 0.1;  // utility below which an unlinked neuron may go
  std::int32_t min_neuron_age = 100;
  double aux_rate = 0.01;      // stored, read by nothing
  double aux_threshold = 0.1;  // stored, read by nothing
  std::int64_t growth_cooldown_ms = 5000;
  std::int64_t prune_interval_ms = 10000;
  std::int64_t aux_interval_ms = 20000;  // stored, read by nothing
  // Neuronal pruning runs only while the network has more neurons than this.
  std::uint64_t baseline_neurons = 0;
  std::uint64_t baseline_synapses = 0;

  bool operator==(const NetworkParameters&) const = default;
};

// The four counters the file keeps.
struct StoredCounters {
  std::int32_t neurons_created = 0;
  std::int32_t neurons_removed = 0;
  std::int32_t synapses_created = 0;
  std::int32_t synapses_removed = 0;

  bool operator==(const StoredCounters&) const = default;
};

// A copy of the evolution counters.
struct EvolutionCounters {
  StoredCounters stored;
  std::uint64_t predictions = 0;
  std::uint64_t growth_attempts = 0;
  std::uint64_t growth_events = 0;
  std::uint64_t cooldown_skips = 0;
  std::uint64_t prune_cycles = 0;
  std::uint64_t pruned_synapses = 0;
  std::uint64_t pruned_neurons = 0;
  std::uint64_t specialists = 0;  // nothing raises it
  std::uint64_t reinforcement_updates = 0;
  std::uint64_t error_sum_micro = 0;  // training errors in millionths
  std::uint64_t max_error_micro = 0;
  std::uint64_t training_cycles = 0;
};

class NeuroplasticNetwork {
 public:
  // An empty network of this name, built into the minimal 5-3-2 network.
  // Growth and pruning intervals read the clock, which must outlive it.
  explicit NeuroplasticNetwork(const std::string& name, const Clock& clock = SystemClock());
  NeuroplasticNetwork(const NeuroplasticNetwork&) = delete;
  NeuroplasticNetwork& operator=(const NeuroplasticNetwork&) = delete;

  // Three layers: 5 inputs, 3 swish hidden neurons, 2 sigmoid outputs, fully
  // connected layer to layer (21 synapses). Takes the lock.
  void InitializeMinimal();

  // ---- primitives (no lock)
  // A new neuron with a fresh id (never one in use), a random bias and a
  // random activation type.
  Neuron& CreateNeuron();
  // A new synapse; a weight of exactly 0 asks for a random one. Each end that
  // names a neuron gains the other in its list.
  Synapse& CreateSynapse(const std::string& from, const std::string& to, double weight);
  // A synapse from every neuron of layer a to every neuron of layer b; nothing
  // when either index is out of range.
  void ConnectLayers(std::size_t a, std::size_t b);
  // Ids that name nothing do nothing.
  void RemoveSynapse(const std::string& id);
  void RemoveNeuron(const std::string& id);
  Neuron* FindNeuron(std::string_view id) { return graph_.FindNeuron(id); }
  Synapse* FindSynapse(std::string_view id) { return graph_.FindSynapse(id); }

  // One output per neuron of the last layer. Takes the lock.
  std::vector<double> Forward(const std::vector<double>& input);

  // Grows one neuron into the layer (negative: layer 1) when error is at
  // least the growth threshold. Takes the lock.
  void Neurogenesis(double error, std::int32_t layer);
  // Removes old, unprotected, unlinked neurons of low utility. Takes the lock.
  void NeuronalPruning();
  // Decays unused synapses and removes weak ones. Takes the lock.
  void SynapticPruning();
  // One DEBUG record of the counters, when the global log level is DEBUG or
  // finer and predictions is not 0. Reads atomics only.
  void EmitEvolutionSnapshot(std::string_view tag, std::uint64_t predictions) const;

  // Serialises the network in version 2 under the lock and replaces the file
  // atomically (mode 0600 for a new file); false on any error.
  bool SaveToFile(const std::string& path);
  // Reads a version 1 or 2 file whole and swaps its network in; a file that
  // is missing, of another version, damaged or inconsistent leaves the
  // network unchanged and gives false. Takes the lock.
  bool LoadFromFile(const std::string& path);

  // ---- readers
  const std::string& Name() const { return name_; }
  std::size_t NeuronCount() const { return neuron_count_.load(); }
  std::size_t SynapseCount() const { return synapse_count_.load(); }
  EvolutionCounters Counters() const;
  // Copies under the lock.
  NetworkParameters Parameters() const;
  void SetParameters(const NetworkParameters& parameters);
  std::vector<std::vector<std::string>> Layers() const;
  std::vector<Neuron> Neurons() const;  // table order
  std::vector<Synapse> Synapses() const;
  std::optional<Neuron> GetNeuron(std::string_view id) const;
  std::optional<Synapse> GetSynapse(std::string_view id) const;

 protected:
  friend class ::Vantorix::CHE::NeuralMigration;

  // Takes over the other network's neurons, synapses and layers; the rest of
  // it stays behind. Takes this network's lock; the other must be private.
  void AdoptStructure(NeuroplasticNetwork& other);
  // Deletes every neuron, synapse and layer (counters and ids unchanged). No lock.
  void ClearStructure();
  // Parses a whole file's bytes and swaps the network in; path is for the log.
  bool LoadFromBytes(std::string_view bytes, const std::string& path);
  // The forward pass with the lock held.
  std::vector<double> ForwardLocked(const std::vector<double>& input);
  const ForwardPlan& PlanLocked();
  void SyncCounts();

  const Clock& clock_;
  const std::string name_;
  NetworkGraph graph_;        // guarded by mutex_
  ForwardPlan plan_;          // guarded by mutex_
  NetworkParameters params_;  // guarded by mutex_
  IdGenerator neuron_ids_;
  IdGenerator synapse_ids_;

  std::atomic<std::int32_t> neurons_created_{0};
  std::atomic<std::int32_t> neurons_removed_{0};
  std::atomic<std::int32_t> synapses_created_{0};
  std::atomic<std::int32_t> synapses_removed_{0};
  std::atomic<std::uint64_t> predictions_{0};
  std::atomic<std::uint64_t> growth_attempts_{0};
  std::atomic<std::uint64_t> growth_events_{0};
  std::atomic<std::uint64_t> cooldown_skips_{0};
  std::atomic<std::uint64_t> prune_cycles_{0};
  std::atomic<std::uint64_t> pruned_synapses_{0};
  std::atomic<std::uint64_t> pruned_neurons_{0};
  std::atomic<std::uint64_t> specialists_{0};
  std::atomic<std::uint64_t> reinforcement_updates_{0};
  std::atomic<std::uint64_t> error_sum_micro_{0};
  std::atomic<std::uint64_t> max_error_micro_{0};
  std::atomic<std::uint64_t> training_cycles_{0};

  // Steady clock; both at its epoch after construction, so the first due
  // growth or pruning is not held back. Written by the training thread only.
  Clock::SteadyTime last_growth_time_{};
  Clock::SteadyTime last_prune_time_{};

  std::atomic<std::size_t> neuron_count_{0};
  std::atomic<std::size_t> synapse_count_{0};

  mutable std::mutex mutex_;  // the network lock
  std::mt19937 rng_;          // guarded by mutex_ (or private ownership)
  std::uniform_real_distribution<double> uniform_{0.0, 1.0};
  std::normal_distribution<double> normal_{0.0, 1.0};
};

}  // namespace Vantorix::CHE::V3
