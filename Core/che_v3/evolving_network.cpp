// Construction, the primitives, the forward pass and the readers of the
// evolving network's graph.

#include "Core/che_v3/evolving_network.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <utility>

#include "Core/che_v3/activation.h"
#include "Core/shared-utils/logger.h"

namespace Vantorix::CHE::V3 {
namespace {

// Counts that run for the life of a network wrap instead of overflowing.
std::int32_t Increment(std::int32_t value) { return static_cast<std::int32_t>(static_cast<std::uint32_t>(value) + 1u); }

}  // namespace

// The random generator is seeded from the low 32 bits of the clock's nanoseconds, so a clock that
// reports the same time gives the same starting weights and biases.
NeuroplasticNetwork::NeuroplasticNetwork(const std::string& name, const Clock& clock)
    : clock_(clock),
      name_(name),
      neuron_ids_(name + "_N"),
      synapse_ids_(name + "_S"),
      rng_(static_cast<std::uint32_t>(static_cast<std::uint64_t>(clock.SteadyNanoseconds()))) {
  InitializeMinimal();
}

void NeuroplasticNetwork::InitializeMinimal() {
  std::lock_guard lock(mutex_);
  graph_.ResizeLayers(3);
  for (int i = 0; i < 5; ++i) {
    Neuron& n = CreateNeuron();
    n.label = "input_" + std::to_string(i);
    graph_.AppendToLayer(0, n.id);
  }
  for (int i = 0; i < 3; ++i) {
    Neuron& n = CreateNeuron();
    n.label = "hidden_" + std::to_string(i);
    // Replaces the random type CreateNeuron drew; the input neurons above keep theirs.
    n.activation_type = 5;
    graph_.AppendToLayer(1, n.id);
  }
  for (int i = 0; i < 2; ++i) {
    Neuron& n = CreateNeuron();
    n.label = "output_" + std::to_string(i);
    n.activation_type = 0;
    graph_.AppendToLayer(2, n.id);
  }
  ConnectLayers(0, 1);
  ConnectLayers(1, 2);
  VLOG_DEBUG(SERVICE_MAIN, "[BIRTH] Network born with {} neurons and {} synapses", graph_.NeuronCount(),
             graph_.SynapseCount());
}

// The returned reference is the graph's own record, so callers set the label and type on it after
// the insert.
Neuron& NeuroplasticNetwork::CreateNeuron() {
  Neuron neuron;
  // The generators are not stored with a file: after a load they may reach
  // ids the loaded network already uses, which are skipped.
  do {
    neuron.id = neuron_ids_.NextId();
  } while (graph_.NeuronHandle(neuron.id) != kNoHandle);
  neuron.bias = 0.1 * normal_(rng_);
  const double draw = 3.0 * normal_(rng_);
  // The draw is cut toward zero, made positive and wrapped to 0-6: -4.7 becomes 4 (ELU), and 7.2
  // becomes 0 (sigmoid). Because the draw is centred on 0, the low types come up more often.
  neuron.activation_type = static_cast<std::int32_t>(std::llabs(static_cast<long long>(draw)) % 7);
  Neuron* stored = graph_.InsertNeuron(std::move(neuron));
  neurons_created_.fetch_add(1);
  SyncCounts();
  return *stored;
}

Synapse& NeuroplasticNetwork::CreateSynapse(const std::string& from, const std::string& to, double weight) {
  Synapse synapse;
  do {
    synapse.id = synapse_ids_.NextId();
  } while (graph_.SynapseHandle(synapse.id) != kNoHandle);
  synapse.from = from;
  synapse.to = to;
  // Random weights spread around 0 with a standard deviation of 0.5. A caller that wants a weight
  // of exactly 0 has to set it on the returned record.
  synapse.weight = weight == 0.0 ? 0.5 * normal_(rng_) : weight;
  Synapse* stored = graph_.InsertSynapse(std::move(synapse), true);
  synapses_created_.fetch_add(1);
  SyncCounts();
  return *stored;
}

void NeuroplasticNetwork::ConnectLayers(std::size_t a, std::size_t b) {
  const auto& layers = graph_.Layers();
  if (a >= layers.size() || b >= layers.size()) return;
  // Copies, because layers refers into the graph that CreateSynapse changes during the loops.
  const std::vector<std::string> from = layers[a];
  const std::vector<std::string> to = layers[b];
  for (const auto& p : from) {
    for (const auto& q : to) CreateSynapse(p, q, 0.0);
  }
}

void NeuroplasticNetwork::RemoveSynapse(const std::string& id) {
  if (!graph_.EraseSynapse(id)) return;
  synapses_removed_.fetch_add(1);
  SyncCounts();
}

void NeuroplasticNetwork::RemoveNeuron(const std::string& id) {
  const std::string neuron_id = id;  // id may be the record's own, which goes below
  if (graph_.NeuronHandle(neuron_id) == kNoHandle) return;
  // Each synapse goes through RemoveSynapse before the neuron is erased, so synapses_removed_
  // counts it too.
  for (const auto& synapse : graph_.SynapsesOf(neuron_id)) RemoveSynapse(synapse);
  graph_.EraseNeuron(neuron_id);
  neurons_removed_.fetch_add(1);
  SyncCounts();
}

void NeuroplasticNetwork::ClearStructure() {
  graph_.Clear();
  SyncCounts();
}

void NeuroplasticNetwork::AdoptStructure(NeuroplasticNetwork& other) {
  NetworkGraph taken = std::move(other.graph_);
  // A moved-from graph has no state to rely on; a fresh one makes the other network's counts come
  // out as those of an empty graph.
  other.graph_ = NetworkGraph();
  other.SyncCounts();
  std::lock_guard lock(mutex_);
  graph_ = std::move(taken);
  SyncCounts();
}

// Copies the table sizes into the atomics that NeuronCount and SynapseCount read without the lock,
// so it has to follow each change to the graph's tables. The two stores are separate: a reader
// between them can see a new neuron count beside an old synapse count.
void NeuroplasticNetwork::SyncCounts() {
  neuron_count_ = graph_.NeuronCount();
  synapse_count_ = graph_.SynapseCount();
}

// Recompiles only when there is no plan yet or the graph's version has moved on. The reference is
// to the cached plan, which a later call may replace, so use it only while the lock is held.
const ForwardPlan& NeuroplasticNetwork::PlanLocked() {
  if (!plan_.compiled || plan_.version != graph_.Version()) plan_ = CompileForwardPlan(graph_);
  return plan_;
}

std::vector<double> NeuroplasticNetwork::Forward(const std::vector<double>& input) {
  std::lock_guard lock(mutex_);
  return ForwardLocked(input);
}

// The caller holds the lock. The plan supplies the order and the handles; weights, biases and
// activation types are read from the records during the pass, so an edit to them counts at the
// next call.
std::vector<double> NeuroplasticNetwork::ForwardLocked(const std::vector<double>& input) {
  const ForwardPlan& plan = PlanLocked();
  for (const auto& neuron : graph_.NeuronSlots()) {
    // Clears the last pass, so no old output feeds this one and an input neuron without a value
    // starts from 0.
    if (neuron) neuron->output = 0.0;
  }
  // Surplus values are ignored and missing ones count as 0: three values for five inputs leave the
  // last two at 0.
  const std::size_t inputs = std::min(plan.inputs.size(), input.size());
  for (std::size_t i = 0; i < inputs; ++i) {
    // A missing neuron still uses up its position, so the values after it are not shifted.
    if (plan.inputs[i] != kNoHandle) graph_.NeuronAt(plan.inputs[i]).output = input[i];
  }
  // Outputs are read as they stand: a source computed later in the pass
  // still holds 0 here.
  for (const auto& step : plan.steps) {
    Neuron& q = graph_.NeuronAt(step.neuron);
    double sum = q.bias;
    for (std::uint32_t e = step.first_edge; e < step.end_edge; ++e) {
      const ForwardPlan::Edge& edge = plan.edges[e];
      Synapse& synapse = graph_.SynapseAt(edge.synapse);
      sum += synapse.weight * graph_.NeuronAt(edge.source).output;
      synapse.use_count = Increment(synapse.use_count);
    }
    // A bias of 0.1 and one edge of weight 0.5 from an output of 2 sum to 1.1, which a sigmoid
    // neuron turns into about 0.75.
    q.output = Activate(q.activation_type, sum);
    q.activation_count = Increment(q.activation_count);
    // Taken before the ages rise below, so a neuron computed in this pass ends it with an age one
    // above its last_active_age.
    q.last_active_age = q.age;
  }
  for (const auto& neuron : graph_.NeuronSlots()) {
    if (neuron) neuron->age = Increment(neuron->age);
  }
  std::vector<double> outputs;
  outputs.reserve(plan.outputs.size());
  // A missing neuron gives 0 instead of being left out, which keeps every other output at its
  // index.
  for (Handle h : plan.outputs) outputs.push_back(h == kNoHandle ? 0.0 : graph_.NeuronAt(h).output);
  return outputs;
}

// Each counter is loaded by itself without the lock, so a copy made during training can mix values
// from slightly different moments.
EvolutionCounters NeuroplasticNetwork::Counters() const {
  EvolutionCounters c;
  // Filled by position: the order has to match the fields of StoredCounters.
  c.stored = {neurons_created_.load(), neurons_removed_.load(), synapses_created_.load(), synapses_removed_.load()};
  c.predictions = predictions_.load();
  c.growth_attempts = growth_attempts_.load();
  c.growth_events = growth_events_.load();
  c.cooldown_skips = cooldown_skips_.load();
  c.prune_cycles = prune_cycles_.load();
  c.pruned_synapses = pruned_synapses_.load();
  c.pruned_neurons = pruned_neurons_.load();
  c.specialists = specialists_.load();
  c.reinforcement_updates = reinforcement_updates_.load();
  c.error_sum_micro = error_sum_micro_.load();
  c.max_error_micro = max_error_micro_.load();
  c.training_cycles = training_cycles_.load();
  return c;
}

NetworkParameters NeuroplasticNetwork::Parameters() const {
  std::lock_guard lock(mutex_);
  return params_;
}

// Replaces the whole set, baselines included. To change one figure, start from a copy given by
// Parameters; a change made by another thread between the two calls is overwritten.
void NeuroplasticNetwork::SetParameters(const NetworkParameters& parameters) {
  std::lock_guard lock(mutex_);
  params_ = parameters;
}

std::vector<std::vector<std::string>> NeuroplasticNetwork::Layers() const {
  std::lock_guard lock(mutex_);
  return graph_.Layers();
}

std::vector<Neuron> NeuroplasticNetwork::Neurons() const {
  std::lock_guard lock(mutex_);
  std::vector<Neuron> out;
  // Removed neurons leave empty slots, which are skipped, so an index into the result is not a
  // handle.
  for (const auto& neuron : graph_.NeuronSlots()) {
    if (neuron) out.push_back(*neuron);
  }
  return out;
}

std::vector<Synapse> NeuroplasticNetwork::Synapses() const {
  std::lock_guard lock(mutex_);
  std::vector<Synapse> out;
  for (const auto& synapse : graph_.SynapseSlots()) {
    if (synapse) out.push_back(*synapse);
  }
  return out;
}

// Gives a copy because a pointer into the graph could dangle once the lock is released; an unknown
// id gives an empty optional.
std::optional<Neuron> NeuroplasticNetwork::GetNeuron(std::string_view id) const {
  std::lock_guard lock(mutex_);
  const Neuron* neuron = graph_.FindNeuron(id);
  return neuron != nullptr ? std::optional<Neuron>(*neuron) : std::nullopt;
}

std::optional<Synapse> NeuroplasticNetwork::GetSynapse(std::string_view id) const {
  std::lock_guard lock(mutex_);
  const Synapse* synapse = graph_.FindSynapse(id);
  return synapse != nullptr ? std::optional<Synapse>(*synapse) : std::nullopt;
}

}  // namespace Vantorix::CHE::V3
