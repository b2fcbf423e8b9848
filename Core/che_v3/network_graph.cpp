/*
 * Keeps the neuron and synapse slots, their id indexes and the pair index in step with one
 * another. An insert takes a slot and fills the id index; a synapse enters the pair index once
 * both its ends resolve to neuron slots, and until then it is only counted, to be picked up by a
 * later neuron insert. Erasing undoes these steps and hands the slot to a free list. Synapses
 * refer to neurons by slot number, so a neuron's synapses have to be erased before the neuron.
 */
#include "Core/che_v3/network_graph.h"

#include <algorithm>
#include <atomic>
#include <utility>

namespace Vantorix::CHE::V3 {
namespace {

// Shared by every graph. It starts at 1 because 0 is the version of a graph that was never
// changed. Relaxed order is enough, since only the uniqueness of the number matters here.
std::atomic<std::uint64_t> g_next_version{1};

// Reuses the slot freed last: after slots 2 and then 5 were freed, the next record goes into 5 and
// the one after into 2. Each record has its own allocation, so growing the vector moves the
// pointers and not the records.
template <typename Record>
Handle TakeSlot(std::vector<std::unique_ptr<Record>>& slots, std::vector<Handle>& free_slots, Record record) {
  Handle handle;
  if (!free_slots.empty()) {
    handle = free_slots.back();
    free_slots.pop_back();
  } else {
    handle = static_cast<Handle>(slots.size());
    slots.emplace_back();
  }
  slots[handle] = std::make_unique<Record>(std::move(record));
  return handle;
}

}  // namespace

void NetworkGraph::Touch() { version_ = g_next_version.fetch_add(1, std::memory_order_relaxed); }

Handle NetworkGraph::NeuronHandle(std::string_view id) const {
  const auto it = neuron_index_.find(id);
  return it == neuron_index_.end() ? kNoHandle : it->second;
}

Handle NetworkGraph::SynapseHandle(std::string_view id) const {
  const auto it = synapse_index_.find(id);
  return it == synapse_index_.end() ? kNoHandle : it->second;
}

Neuron* NetworkGraph::FindNeuron(std::string_view id) {
  const Handle handle = NeuronHandle(id);
  return handle == kNoHandle ? nullptr : neurons_[handle].get();
}

const Neuron* NetworkGraph::FindNeuron(std::string_view id) const {
  const Handle handle = NeuronHandle(id);
  return handle == kNoHandle ? nullptr : neurons_[handle].get();
}

Synapse* NetworkGraph::FindSynapse(std::string_view id) {
  const Handle handle = SynapseHandle(id);
  return handle == kNoHandle ? nullptr : synapses_[handle].get();
}

const Synapse* NetworkGraph::FindSynapse(std::string_view id) const {
  const Handle handle = SynapseHandle(id);
  return handle == kNoHandle ? nullptr : synapses_[handle].get();
}

// The key holds `from` in the high half and `to` in the low half: 2 and 3 give 2 * 2^32 + 3 =
// 8589934595. A kNoHandle argument finds nothing, because only resolved pairs are indexed.
Handle NetworkGraph::PairSynapse(Handle from, Handle to) const {
  const auto it = pair_index_.find(PairKey(Ends{from, to}));
  return it == pair_index_.end() ? kNoHandle : it->second;
}

Neuron* NetworkGraph::InsertNeuron(Neuron neuron) {
  if (neuron_index_.contains(neuron.id)) return nullptr;
  // Copied because the record is moved into its slot, while the id is still needed for the index
  // and the scan below.
  std::string id = neuron.id;
  const Handle handle = TakeSlot(neurons_, free_neurons_, std::move(neuron));
  neuron_index_.emplace(id, handle);
  // Synapses stored before their end existed now resolve to it.
  if (unresolved_synapses_ > 0) {
    for (Handle s = 0; s < synapses_.size(); ++s) {
      if (!synapses_[s]) continue;
      Ends& ends = synapse_ends_[s];
      if (ends.Resolved()) continue;
      // Both ends are tested, so a synapse from this neuron to itself resolves in one pass.
      if (ends.from == kNoHandle && synapses_[s]->from == id) ends.from = handle;
      if (ends.to == kNoHandle && synapses_[s]->to == id) ends.to = handle;
      if (ends.Resolved()) {
        --unresolved_synapses_;
        pair_index_.emplace(PairKey(ends), s);
      }
    }
  }
  Touch();
  return neurons_[handle].get();
}

Synapse* NetworkGraph::InsertSynapse(Synapse synapse, bool link) {
  if (synapse_index_.contains(synapse.id)) return nullptr;
  const Ends ends{NeuronHandle(synapse.from), NeuronHandle(synapse.to)};
  if (link) {
    if (ends.from != kNoHandle) neurons_[ends.from]->targets.push_back(synapse.to);
    if (ends.to != kNoHandle) neurons_[ends.to]->sources.push_back(synapse.from);
  }
  std::string id = synapse.id;
  const Handle handle = TakeSlot(synapses_, free_synapses_, std::move(synapse));
  // Grows only when a slot was appended; a reused slot already has its entry.
  if (synapse_ends_.size() < synapses_.size()) synapse_ends_.resize(synapses_.size());
  synapse_ends_[handle] = ends;
  synapse_index_.emplace(std::move(id), handle);
  if (ends.Resolved()) {
    pair_index_.emplace(PairKey(ends), handle);  // an earlier synapse of the pair keeps its place
  } else {
    ++unresolved_synapses_;
  }
  Touch();
  return synapses_[handle].get();
}

// Must run while the synapse still has its ends and its entry in synapse_index_, since the count
// below includes it.
void NetworkGraph::UnindexPair(Handle synapse) {
  const Ends ends = synapse_ends_[synapse];
  if (!ends.Resolved()) {
    --unresolved_synapses_;
    return;
  }
  const auto it = pair_index_.find(PairKey(ends));
  if (it == pair_index_.end() || it->second != synapse) return;
  pair_index_.erase(it);
  // Another synapse of the same pair, if one was ever stored, takes its place.
  const std::size_t resolved = synapse_index_.size() - unresolved_synapses_;
  // Example: three resolved synapses, two of them on one pair, give 2 index entries and 1 after
  // the erase; 1 + 1 < 3, so a twin may exist and the scan runs. With no shared pair, three
  // entries drop to 2, and 2 + 1 = 3 returns here.
  if (pair_index_.size() + 1 >= resolved) return;  // every other resolved synapse is indexed
  for (Handle s = 0; s < synapses_.size(); ++s) {
    if (s != synapse && synapses_[s] && synapse_ends_[s].from == ends.from && synapse_ends_[s].to == ends.to) {
      pair_index_.emplace(PairKey(ends), s);
      return;
    }
  }
}

bool NetworkGraph::EraseSynapse(std::string_view id) {
  const auto it = synapse_index_.find(id);
  if (it == synapse_index_.end()) return false;
  const Handle handle = it->second;
  const Synapse& synapse = *synapses_[handle];
  if (Neuron* from = FindNeuron(synapse.from)) std::erase(from->targets, synapse.to);
  if (Neuron* to = FindNeuron(synapse.to)) std::erase(to->sources, synapse.from);
  UnindexPair(handle);
  synapse_index_.erase(it);
  synapses_[handle].reset();
  synapse_ends_[handle] = Ends{};
  free_synapses_.push_back(handle);
  Touch();
  return true;
}

// Compares id strings in every live slot, so a synapse whose other end names no neuron is found
// too, and one that joins the neuron to itself is listed once. The ids are copies, so the caller
// can erase the synapses while walking the list.
std::vector<std::string> NetworkGraph::SynapsesOf(std::string_view neuron_id) const {
  std::vector<std::string> ids;
  for (const auto& synapse : synapses_) {
    if (synapse && (synapse->from == neuron_id || synapse->to == neuron_id)) ids.push_back(synapse->id);
  }
  return ids;
}

// Synapses are not checked here. One left behind would keep this slot number in its ends, and the
// next neuron to take the slot would pass for its end.
bool NetworkGraph::EraseNeuron(std::string_view id) {
  const auto it = neuron_index_.find(id);
  if (it == neuron_index_.end()) return false;
  const Handle handle = it->second;
  for (auto& layer : layers_) std::erase(layer, id);
  neuron_index_.erase(it);
  neurons_[handle].reset();
  free_neurons_.push_back(handle);
  Touch();
  return true;
}

void NetworkGraph::Clear() {
  neurons_.clear();
  // The free lists must go with the slots, or the next insert would write to a slot that no longer
  // exists.
  free_neurons_.clear();
  neuron_index_.clear();
  synapses_.clear();
  free_synapses_.clear();
  synapse_index_.clear();
  synapse_ends_.clear();
  pair_index_.clear();
  unresolved_synapses_ = 0;
  layers_.clear();
  Touch();
}

void NetworkGraph::ResizeLayers(std::size_t count) {
  layers_.resize(count);
  Touch();
}

void NetworkGraph::AppendToLayer(std::size_t layer, const std::string& neuron_id) {
  // An index past the last layer changes nothing, so the version stays as it is.
  if (layer >= layers_.size()) return;
  layers_[layer].push_back(neuron_id);
  Touch();
}

void NetworkGraph::SetLayers(std::vector<std::vector<std::string>> layers) {
  layers_ = std::move(layers);
  Touch();
}

}  // namespace Vantorix::CHE::V3
