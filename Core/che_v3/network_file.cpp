/*
 * Writes a network to bytes and reads it back, refusing bytes that do not describe a whole
 * network. Encoding puts a header first, then the neurons, the synapses and the layers, each in a
 * fixed field order that the matching reader must follow. Decoding checks every count against the
 * bytes left before setting memory aside, reads the plain records, and then has Assemble build the
 * graph and test that the records agree with each other. Contents are handed out only when all of
 * that succeeded.
 */
#include "Core/che_v3/network_file.h"

#include <unordered_set>
#include <utility>
#include <vector>

#include "Core/che_v3/byte_io.h"

namespace Vantorix::CHE::V3 {
namespace {

// The smallest records: every string empty, every list empty.
constexpr std::uint64_t kMinNeuronBytes = 8 + 5 * 8 + 3 * 4 + 2 + 4 + 2 * 8 + 2 * 8;
// 56 bytes: three string lengths, three 8-byte numbers, two 4-byte counts and one last 8-byte
// value. It has to follow the fields PutSynapse writes; a figure too large would refuse good
// files.
constexpr std::uint64_t kMinSynapseBytes = 3 * 8 + 3 * 8 + 2 * 4 + 8;
constexpr std::uint64_t kMinStringBytes = 8;

// The field order is the file format and must stay the same as in GetNeuron. Both list lengths
// come before either list, and flags take one byte each.
void PutNeuron(ByteWriter& w, const Neuron& n) {
  w.PutString(n.id);
  w.Put(n.output);
  w.Put(n.bias);
  w.Put(n.aux_factor1);
  w.Put(n.utility);
  w.Put(n.aux_factor2);
  w.Put(n.age);
  w.Put(n.activation_count);
  w.Put(n.last_active_age);
  w.Put<std::uint8_t>(n.is_protected ? 1 : 0);
  w.Put<std::uint8_t>(n.is_grown ? 1 : 0);
  w.Put(n.activation_type);
  w.Put<std::uint64_t>(n.sources.size());
  w.Put<std::uint64_t>(n.targets.size());
  for (const auto& id : n.sources) w.PutString(id);
  for (const auto& id : n.targets) w.PutString(id);
  w.PutString(n.label);
  w.PutString(n.aux_label);
}

bool GetIds(ByteReader& r, std::uint64_t count, std::vector<std::string>& ids) {
  // Checked before the resize, so a damaged count cannot ask for a huge allocation: 1000 ids need
  // at least 8000 more bytes.
  if (!r.Fits(count, kMinStringBytes)) return false;
  ids.resize(static_cast<std::size_t>(count));
  for (auto& id : ids) {
    if (!r.GetString(id, kMaxNetworkStringBytes)) return false;
  }
  return true;
}

bool GetNeuron(ByteReader& r, Neuron& n) {
  std::uint8_t is_protected = 0;
  std::uint8_t is_grown = 0;
  std::uint64_t source_count = 0;
  std::uint64_t target_count = 0;
  // The && chain reads strictly from left to right, which is the file's order, and stops at the
  // first field that is missing or too long.
  if (!(r.GetString(n.id, kMaxNetworkStringBytes) && r.Get(n.output) && r.Get(n.bias) && r.Get(n.aux_factor1) &&
        r.Get(n.utility) && r.Get(n.aux_factor2) && r.Get(n.age) && r.Get(n.activation_count) &&
        r.Get(n.last_active_age) && r.Get(is_protected) && r.Get(is_grown) && r.Get(n.activation_type) &&
        r.Get(source_count) && r.Get(target_count) && GetIds(r, source_count, n.sources) &&
        GetIds(r, target_count, n.targets) && r.GetString(n.label, kMaxNetworkStringBytes) &&
        r.GetString(n.aux_label, kMaxNetworkStringBytes))) {
    return false;
  }
  // Any byte other than 0 counts as true.
  n.is_protected = is_protected != 0;
  n.is_grown = is_grown != 0;
  return true;
}

// Reads the fields in the order PutSynapse writes them. On false the record may be half filled,
// and the caller gives up the whole file.
bool GetSynapse(ByteReader& r, Synapse& s) {
  return r.GetString(s.id, kMaxNetworkStringBytes) && r.GetString(s.from, kMaxNetworkStringBytes) &&
         r.GetString(s.to, kMaxNetworkStringBytes) && r.Get(s.weight) && r.Get(s.strength) && r.Get(s.activity) &&
         r.Get(s.aux_count) && r.Get(s.use_count) && r.Get(s.aux_value);
}

// Keeps the version already read, so the caller can still report it, but drops any contents.
NetworkFileDecode Malformed(NetworkFileDecode result, std::string why) {
  result.status = NetworkFileStatus::kMalformed;
  result.error = std::move(why);
  result.contents.reset();
  return result;
}

// One key for a directed pair, from in the upper 32 bits and to in the lower: 1 to 2 gives
// 4294967298, while 2 to 1 gives another key.
std::uint64_t Pair(Handle from, Handle to) { return (std::uint64_t{from} << 32) | to; }

// Builds the graph from the records; an error text when they do not form a whole network.
std::string Assemble(std::vector<Neuron> neurons, std::vector<Synapse> synapses,
                     std::vector<std::vector<std::string>> layers, NetworkGraph& graph) {
  // Training needs an input, a hidden and an output layer.
  if (layers.size() < 3) return "fewer than three layers";
  // All neurons go in before any list is looked at, because a list may name a neuron stored later
  // in the file.
  for (auto& neuron : neurons) {
    if (graph.InsertNeuron(std::move(neuron)) == nullptr) return "two neurons share an id";
  }
  // The (from, to) pairs the neurons' lists name.
  std::unordered_set<std::uint64_t> listed_targets;
  // Kept apart from the targets so that a synapse can be required in both ends' lists. Both sets
  // store the pair in the direction of the synapse, whichever neuron listed it.
  std::unordered_set<std::uint64_t> listed_sources;
  for (Handle h = 0; h < graph.NeuronSlots().size(); ++h) {
    const Neuron& n = graph.NeuronAt(h);
    for (const auto& id : n.targets) {
      const Handle t = graph.NeuronHandle(id);
      if (t == kNoHandle) return "a neuron's target names no neuron";
      listed_targets.insert(Pair(h, t));
    }
    for (const auto& id : n.sources) {
      const Handle s = graph.NeuronHandle(id);
      if (s == kNoHandle) return "a neuron's source names no neuron";
      listed_sources.insert(Pair(s, h));
    }
  }
  for (auto& synapse : synapses) {
    const Handle from = graph.NeuronHandle(synapse.from);
    const Handle to = graph.NeuronHandle(synapse.to);
    if (from == kNoHandle || to == kNoHandle) return "a synapse's end names no neuron";
    // Finds synapses inserted earlier in this same loop, so the second one for a pair is refused.
    if (graph.PairSynapse(from, to) != kNoHandle) return "two synapses join the same pair";
    // The reverse is not required: a listed pair without a synapse is let through, and the forward
    // plan leaves it out.
    if (!listed_targets.contains(Pair(from, to)) || !listed_sources.contains(Pair(from, to))) {
      return "a synapse missing from its ends' lists";
    }
    if (graph.InsertSynapse(std::move(synapse), false) == nullptr) return "two synapses share an id";
  }
  for (const auto& layer : layers) {
    for (const auto& id : layer) {
      // Checked for every layer before the lists are moved into the graph. An id that appears
      // twice is accepted.
      if (graph.NeuronHandle(id) == kNoHandle) return "a layer names no neuron";
    }
  }
  graph.SetLayers(std::move(layers));
  return {};
}

}  // namespace

void PutSynapse(ByteWriter& w, const Synapse& s) {
  w.PutString(s.id);
  w.PutString(s.from);
  w.PutString(s.to);
  w.Put(s.weight);
  w.Put(s.strength);
  w.Put(s.activity);
  w.Put(s.aux_count);
  w.Put(s.use_count);
  w.Put(s.aux_value);
}

// Writes version 2 whatever version the network was loaded from. The counts in the header must
// equal the number of records that follow, since the decoder reads exactly that many and refuses
// leftover bytes.
std::string EncodeNetworkFile(const NetworkParameters& p, const StoredCounters& c, const NetworkGraph& graph) {
  ByteWriter w;
  w.Put<std::int32_t>(2);
  w.Put<std::uint64_t>(graph.NeuronCount());
  w.Put<std::uint64_t>(graph.SynapseCount());
  w.Put<std::uint64_t>(graph.Layers().size());
  w.Put(p.growth_threshold);
  w.Put(p.prune_threshold);
  w.Put(p.utility_threshold);
  w.Put(p.min_neuron_age);
  w.Put(p.aux_rate);
  w.Put(p.aux_threshold);
  // The file has 32 bits for each interval, enough for about 49.7 days in milliseconds; a longer
  // one would lose its upper bits.
  w.Put(static_cast<std::uint32_t>(p.growth_cooldown_ms));
  w.Put(static_cast<std::uint32_t>(p.prune_interval_ms));
  w.Put(static_cast<std::uint32_t>(p.aux_interval_ms));
  w.Put(p.baseline_neurons);
  w.Put(p.baseline_synapses);
  w.Put(c.neurons_created);
  w.Put(c.neurons_removed);
  w.Put(c.synapses_created);
  w.Put(c.synapses_removed);
  for (const auto& neuron : graph.NeuronSlots()) {
    // Empty slots are skipped, so handles may differ after loading. The records link to each other
    // by id, which does not depend on the slot.
    if (neuron) PutNeuron(w, *neuron);
  }
  for (const auto& synapse : graph.SynapseSlots()) {
    if (synapse) PutSynapse(w, *synapse);
  }
  for (const auto& layer : graph.Layers()) {
    w.Put<std::uint64_t>(layer.size());
    for (const auto& id : layer) w.PutString(id);
  }
  return std::move(w.Bytes());
}

NetworkFileDecode DecodeNetworkFile(std::string_view bytes) {
  NetworkFileDecode result;
  ByteReader r(bytes);
  if (!r.Get(result.version)) return Malformed(std::move(result), "shorter than its version");
  // Reported apart from a malformed file, so a caller can tell a format it does not know from
  // damage.
  if (result.version != 1 && result.version != 2) {
    result.status = NetworkFileStatus::kUnsupportedVersion;
    return result;
  }
  NetworkFileContents contents;
  contents.version = result.version;
  NetworkParameters& p = contents.parameters;
  std::uint64_t neuron_count = 0;
  std::uint64_t synapse_count = 0;
  std::uint64_t layer_count = 0;
  bool ok = r.Get(neuron_count) && r.Get(synapse_count) && r.Get(layer_count) && r.Get(p.growth_threshold) &&
            r.Get(p.prune_threshold) && r.Get(p.utility_threshold) && r.Get(p.min_neuron_age) && r.Get(p.aux_rate) &&
            r.Get(p.aux_threshold);
  // Version 1 has no intervals or baselines, so it gets 5, 10 and 15 seconds and baselines of 0.
  // The else branch also runs after a failed read, but the test of ok below then discards
  // everything.
  if (ok && result.version == 2) {
    std::uint32_t cooldown = 0;
    std::uint32_t prune = 0;
    std::uint32_t aux = 0;
    ok = r.Get(cooldown) && r.Get(prune) && r.Get(aux) && r.Get(p.baseline_neurons) && r.Get(p.baseline_synapses);
    p.growth_cooldown_ms = cooldown;
    p.prune_interval_ms = prune;
    p.aux_interval_ms = aux;
  } else {
    p.growth_cooldown_ms = 5000;
    p.prune_interval_ms = 10000;
    p.aux_interval_ms = 15000;
    p.baseline_neurons = 0;
    p.baseline_synapses = 0;
  }
  StoredCounters& c = contents.counters;
  // The counters come next in both versions, directly after the part that only version 2 has.
  ok = ok && r.Get(c.neurons_created) && r.Get(c.neurons_removed) && r.Get(c.synapses_created) &&
       r.Get(c.synapses_removed);
  if (!ok) return Malformed(std::move(result), "header cut short");

  // Tested before the vector is created. A neuron takes at least 98 bytes, so with 980 bytes left
  // a count above 10 is refused.
  if (!r.Fits(neuron_count, kMinNeuronBytes)) return Malformed(std::move(result), "neuron count beyond the file");
  std::vector<Neuron> neurons(static_cast<std::size_t>(neuron_count));
  for (auto& neuron : neurons) {
    if (!GetNeuron(r, neuron)) return Malformed(std::move(result), "neuron record cut short or oversized");
  }
  if (!r.Fits(synapse_count, kMinSynapseBytes)) return Malformed(std::move(result), "synapse count beyond the file");
  std::vector<Synapse> synapses(static_cast<std::size_t>(synapse_count));
  for (auto& synapse : synapses) {
    if (!GetSynapse(r, synapse)) return Malformed(std::move(result), "synapse record cut short or oversized");
  }
  // A layer with no ids is just its 8-byte size, the same minimum as an empty string.
  if (!r.Fits(layer_count, kMinStringBytes)) return Malformed(std::move(result), "layer count beyond the file");
  std::vector<std::vector<std::string>> layers(static_cast<std::size_t>(layer_count));
  for (auto& layer : layers) {
    std::uint64_t size = 0;
    if (!r.Get(size) || !GetIds(r, size, layer)) return Malformed(std::move(result), "layer record cut short");
  }
  // Bytes left over mean the counts and the records do not agree, so the file is refused even
  // though each record was readable.
  if (r.Remaining() != 0) return Malformed(std::move(result), "bytes after the last record");

  std::string why = Assemble(std::move(neurons), std::move(synapses), std::move(layers), contents.graph);
  // An empty text means the graph is complete. Otherwise contents.graph may be half built, and it
  // is dropped with the local contents.
  if (!why.empty()) return Malformed(std::move(result), std::move(why));
  result.status = NetworkFileStatus::kOk;
  result.contents = std::move(contents);
  return result;
}

}  // namespace Vantorix::CHE::V3
