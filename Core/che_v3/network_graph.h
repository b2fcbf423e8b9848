#pragma once
// The tables of the evolving network: neurons and synapses keyed by id, the
// ordered layers of neuron ids, and an index from (source, target) to the
// synapse that joins them, so that a pass over the graph finds each synapse
// in constant time instead of searching the table.
//
// Records live at stable addresses (a pointer stays valid until its record is
// removed) and carry an integer handle, their slot; a removed slot is reused.
// Iteration follows the slots, an order that carries no meaning. Version()
// changes with every change of structure (records added or removed, layers
// changed), so a compiled view of the graph knows when it is stale.
//
// Ends that name no neuron are allowed (the primitives may be called so) and
// simply not indexed; a neuron added later under such a name is indexed then.
//
// Not thread-safe: its owner's lock guards it.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "Core/che_v3/network_records.h"

namespace Vantorix::CHE::V3 {

using Handle = std::uint32_t;
inline constexpr Handle kNoHandle = 0xFFFFFFFFu;

class NetworkGraph {
 public:
  NetworkGraph() = default;
  NetworkGraph(NetworkGraph&&) noexcept = default;
  NetworkGraph& operator=(NetworkGraph&&) noexcept = default;
  NetworkGraph(const NetworkGraph&) = delete;
  NetworkGraph& operator=(const NetworkGraph&) = delete;

  // Stores the record under its id, its lists as they are; null when a
  // neuron of that id exists already.
  Neuron* InsertNeuron(Neuron neuron);
  // Stores the record under its id; with link, the source neuron's targets
  // gain `to` and the target neuron's sources gain `from` (each where that
  // neuron exists). Null when a synapse of that id exists already.
  Synapse* InsertSynapse(Synapse synapse, bool link);
  // Removes the synapse and every entry it put in its ends' lists; false
  // when the id names nothing.
  bool EraseSynapse(std::string_view id);
  // Removes the neuron's record and its id from every layer; its synapses
  // must be gone already. False when the id names nothing.
  bool EraseNeuron(std::string_view id);
  // Ids of the synapses that start or end at the neuron.
  std::vector<std::string> SynapsesOf(std::string_view neuron_id) const;
  void Clear();

  Handle NeuronHandle(std::string_view id) const;
  Handle SynapseHandle(std::string_view id) const;
  Neuron* FindNeuron(std::string_view id);
  const Neuron* FindNeuron(std::string_view id) const;
  Synapse* FindSynapse(std::string_view id);
  const Synapse* FindSynapse(std::string_view id) const;
  Neuron& NeuronAt(Handle handle) { return *neurons_[handle]; }
  const Neuron& NeuronAt(Handle handle) const { return *neurons_[handle]; }
  Synapse& SynapseAt(Handle handle) { return *synapses_[handle]; }
  // The synapse from one neuron to another; kNoHandle when none joins them.
  Handle PairSynapse(Handle from, Handle to) const;

  std::size_t NeuronCount() const { return neuron_index_.size(); }
  std::size_t SynapseCount() const { return synapse_index_.size(); }
  // Slots, live or free; a free one holds null.
  const std::vector<std::unique_ptr<Neuron>>& NeuronSlots() const { return neurons_; }
  const std::vector<std::unique_ptr<Synapse>>& SynapseSlots() const { return synapses_; }

  const std::vector<std::vector<std::string>>& Layers() const { return layers_; }
  void ResizeLayers(std::size_t count);
  void AppendToLayer(std::size_t layer, const std::string& neuron_id);
  void SetLayers(std::vector<std::vector<std::string>> layers);

  std::uint64_t Version() const { return version_; }

 private:
  struct StringHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view text) const noexcept { return std::hash<std::string_view>{}(text); }
  };
  using Index = std::unordered_map<std::string, Handle, StringHash, std::equal_to<>>;

  struct Ends {
    Handle from = kNoHandle;
    Handle to = kNoHandle;
    bool Resolved() const { return from != kNoHandle && to != kNoHandle; }
  };

  static std::uint64_t PairKey(Ends ends) { return (std::uint64_t{ends.from} << 32) | ends.to; }
  void UnindexPair(Handle synapse);
  // A stamp no graph has used before, so a view compiled from another graph
  // never looks current after a swap.
  void Touch();

  std::vector<std::unique_ptr<Neuron>> neurons_;
  std::vector<Handle> free_neurons_;
  Index neuron_index_;
  std::vector<std::unique_ptr<Synapse>> synapses_;
  std::vector<Handle> free_synapses_;
  Index synapse_index_;
  std::vector<Ends> synapse_ends_;  // by synapse slot
  // (from, to) -> the first synapse stored for that pair.
  std::unordered_map<std::uint64_t, Handle> pair_index_;
  std::size_t unresolved_synapses_ = 0;  // synapses with an end that names no neuron
  std::vector<std::vector<std::string>> layers_;
  std::uint64_t version_ = 0;
};

}  // namespace Vantorix::CHE::V3
