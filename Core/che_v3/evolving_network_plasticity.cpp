// Growth and pruning of the evolving network's graph, and its evolution
// snapshot record.

#include <algorithm>
#include <cmath>

#include "Core/che_v3/evolving_network.h"
#include "Core/shared-utils/logger.h"

namespace Vantorix::CHE::V3 {
namespace {

// a − b + c formed as 32-bit signed integers do, wrapping instead of
// overflowing (the figures come from a file and may be anything).
double Wrapped32(std::int64_t value) { return static_cast<double>(static_cast<std::int32_t>(value)); }

// A term over a denominator that is zero contributes nothing rather than an
// infinity (only a file can give an age of -1).
double Over(double numerator, double denominator) { return denominator == 0.0 ? 0.0 : numerator / denominator; }

}  // namespace

// Adds one neuron to the given layer and links it to the layers on either side, holding mutex_
// throughout. It reports no result: a low error or a missing layer simply adds nothing, and Train
// tells by comparing NeuronCount before and after. An error equal to the threshold still grows.
void NeuroplasticNetwork::Neurogenesis(double error, std::int32_t layer) {
  std::lock_guard lock(mutex_);
  if (error < params_.growth_threshold) return;
  // A negative layer means layer 1, the first one after the inputs. This has to come before the
  // cast below, which would turn a negative number into a huge index.
  if (layer < 0) layer = 1;
  const std::size_t layer_count = graph_.Layers().size();
  if (static_cast<std::size_t>(layer) >= layer_count) {
    VLOG_WARN(SERVICE_MAIN, "[NEUROGENESIS] Requested layer {} but only {} layers exist", layer, layer_count);
    return;
  }
  const auto index = static_cast<std::size_t>(layer);
  Neuron& grown = CreateNeuron();
  grown.label = "adaptive_" + std::to_string(neurons_created_.load());
  grown.is_grown = true;
  grown.aux_factor1 = 2.0;
  // The id is copied because the links and the log line below go by id and need not rely on the
  // reference into the graph.
  const std::string id = grown.id;
  graph_.AppendToLayer(index, id);

  // Each neighbour of the layer below (above) links with probability 0.3;
  // when none did, one picked at random does.
  const auto link_some = [this](const std::vector<std::string>& peers, auto&& link) {
    int made = 0;
    for (const auto& peer : peers) {
      if (uniform_(rng_) < 0.3) {
        link(peer);
        ++made;
      }
    }
    // Peers must not be empty, or size() - 1 would wrap around to a huge bound. Both callers test
    // for that first.
    if (made == 0) {
      std::uniform_int_distribution<std::size_t> pick(0, peers.size() - 1);
      link(peers[pick(rng_)]);
      made = 1;
    }
    return made;
  };
  int incoming = 0;
  int outgoing = 0;
  if (index >= 1 && !graph_.Layers()[index - 1].empty()) {
    // A copy of the layer's list, so the loop does not walk the graph's own data while
    // CreateSynapse changes the graph.
    const std::vector<std::string> below = graph_.Layers()[index - 1];
    incoming = link_some(below, [&](const std::string& p) { CreateSynapse(p, id, 0.0); });
  }
  if (index + 1 < layer_count && !graph_.Layers()[index + 1].empty()) {
    const std::vector<std::string> above = graph_.Layers()[index + 1];
    outgoing = link_some(above, [&](const std::string& q) { CreateSynapse(id, q, 0.0); });
  }
  // The new neuron is already in the list, so a size of 2 means one other. These links run only
  // from the new neuron to its layer mates, and the logged counts leave them out.
  if (graph_.Layers()[index].size() >= 2) {
    const std::vector<std::string> same = graph_.Layers()[index];
    for (const auto& p : same) {
      if (p == id) continue;
      if (uniform_(rng_) < 0.05) CreateSynapse(id, p, 0.0);
    }
  }
  VLOG_INFO(SERVICE_MAIN, "[NEUROGENESIS] Added neuron {} in layer {} (error={:g}, incoming={}, outgoing={})", id,
            layer, error, incoming, outgoing);
}

// Scores every neuron and stores the score, then removes those that are old enough, unprotected,
// below the threshold and without links on either side.
void NeuroplasticNetwork::NeuronalPruning() {
  std::lock_guard lock(mutex_);
  std::vector<std::string> marked;
  for (const auto& slot : graph_.NeuronSlots()) {
    if (!slot) continue;
    Neuron& n = *slot;
    const double links = static_cast<double>(n.sources.size() + n.targets.size());
    // For example, age 99, 10 activations, last active at age 49 and no links give 0.5 * 10 / 100
    // + 0 + 0.2 / 51, about 0.054. Four links alone give 1.2, which is clamped to 1.
    const double utility = 0.5 * Over(n.activation_count, Wrapped32(std::int64_t{n.age} + 1)) + 0.3 * links +
                           Over(0.2, Wrapped32(std::int64_t{n.age} - n.last_active_age + 1));
    n.utility = std::clamp(utility, 0.0, 1.0);
    if (n.age >= params_.min_neuron_age && !n.is_protected && n.utility < params_.utility_threshold &&
        n.sources.empty() && n.targets.empty()) {
      marked.push_back(n.id);
    }
  }
  // Removal waits until the walk is over, so the slots do not change while they are being
  // iterated.
  for (const auto& id : marked) RemoveNeuron(id);
  if (marked.empty()) return;
  prune_cycles_.fetch_add(1);
  pruned_neurons_.fetch_add(marked.size());
  VLOG_INFO(SERVICE_MAIN, "[APOPTOSIS] {} neurons removed", marked.size());
}

// Lets idle synapses fade and removes those that are both weak and inactive. With a prune
// threshold of 0.01, an idle weight of 0.02 drops below it on the 14th pass, as 0.02 * 0.95^14 is
// about 0.0098.
void NeuroplasticNetwork::SynapticPruning() {
  std::lock_guard lock(mutex_);
  std::vector<std::string> marked;
  for (const auto& slot : graph_.SynapseSlots()) {
    if (!slot) continue;
    Synapse& s = *slot;
    if (s.use_count == 0) s.weight *= 0.95;
    // Tested after the decay, so a synapse can fade and be marked in the same pass. An activity of
    // 0.1 or more keeps it however small its weight.
    if (std::abs(s.weight) < params_.prune_threshold && s.activity < 0.1) marked.push_back(s.id);
    s.use_count = 0;
  }
  for (const auto& id : marked) RemoveSynapse(id);
  // Only passes that removed something are counted, in a counter shared with NeuronalPruning. The
  // decay and the cleared use counts stand either way.
  if (marked.empty()) return;
  prune_cycles_.fetch_add(1);
  pruned_synapses_.fetch_add(marked.size());
  VLOG_INFO(SERVICE_MAIN, "[PRUNING] Removed {} weak synapses", marked.size());
}

void NeuroplasticNetwork::EmitEvolutionSnapshot(std::string_view tag, std::uint64_t predictions) const {
  // Zero predictions would divide by zero below, and a level above DEBUG would make the work
  // pointless.
  if (predictions == 0 || Logger::GetInstance().GetGlobalLevel() > LogLevel::DEBUG) return;
  // The counters hold millionths: a sum of 2,500,000 over 10 predictions is an average error of
  // 0.25.
  const double average = static_cast<double>(error_sum_micro_.load()) / static_cast<double>(predictions) / 1'000'000.0;
  const double largest = static_cast<double>(max_error_micro_.load()) / 1'000'000.0;
  VLOG_DEBUG(SERVICE_MAIN,
             "[CHE EVOLUTION][{}] preds={} avg_err={:.4f} max_err={:.4f} growth={}/{} cooldown_skips={} "
             "prune_cycles={} pruned_synapses={} pruned_neurons={} reinforcement_updates={} specialists={}",
             tag, predictions, average, largest, growth_events_.load(), growth_attempts_.load(), cooldown_skips_.load(),
             prune_cycles_.load(), pruned_synapses_.load(), pruned_neurons_.load(), reinforcement_updates_.load(),
             specialists_.load());
}

}  // namespace Vantorix::CHE::V3
