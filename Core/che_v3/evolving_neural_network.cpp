// The engine's evolving network: creation, its weights file with the
// conversion of the earlier format, prediction, training and its report.

#include <algorithm>
#include <cmath>
#include <cstring>
#include <optional>

#include "Core/che_v3/network_file.h"
#include "Core/che_v3/neural_migration.h"
#include "Core/shared-utils/logger.h"
#include "Platform/safe_file.h"

namespace Vantorix::CHE {
namespace {

// The lengths every call is brought to. They match the 20-20-5 network that the constructor
// converts.
constexpr std::size_t kFeatures = 20;
constexpr std::size_t kOutputs = 5;
constexpr double kStep = 0.01;
// Weights are kept within -5 to 5 after each update. Biases have no such limit.
constexpr double kWeightLimit = 5.0;

// Pads with zeros or cuts off the tail, so callers may pass a vector of any length: 3 features
// become those 3 followed by 17 zeros.
std::vector<double> Sized(std::vector<double> values, std::size_t size) {
  values.resize(size, 0.0);
  return values;
}

// An error in millionths, rounded half away from zero; an error too large to
// count (or not a number) counts as the largest figure the counter can add.
std::uint64_t Micro(double error) {
  // Kept below 2^63, about 9.2e18, so that llround is never given a value its result type cannot
  // hold. An error of 0.25 gives 250000.
  constexpr double kLargest = 1e18;
  // Written as a negated comparison so that NaN lands here too: it counts as 0, as a negative
  // error does. Infinity passes on and gets the largest figure.
  if (!(error >= 0.0)) return 0;
  return error * 1e6 >= kLargest ? static_cast<std::uint64_t>(kLargest)
                                 : static_cast<std::uint64_t>(std::llround(error * 1e6));
}

}  // namespace

// Starts from a converted random network, so there is a structure to predict with even if no
// weights file is ever loaded.
EvolvingNeuralNetwork::EvolvingNeuralNetwork(const Clock& clock) : NeuroplasticNetwork("CHE_Evolved", clock) {
  InitializeFromV2();
}

// Replaces the current structure by a 20-20-5 network with new random weights, passed through the
// same conversion as an earlier file. The lock covers only the clearing; building and converting
// the old network happen outside it.
void EvolvingNeuralNetwork::InitializeFromV2() {
  {
    std::lock_guard lock(mutex_);
    ClearStructure();
  }
  NeuralNetwork old(20, 20, 5);
  old.InitializeWeights();
  const auto migrated = NeuralMigration::MigrateFromV2(old, clock_);
  AdoptStructure(*migrated);
}

// Picks the reader by the first 8 bytes and returns true only when the file's network was taken
// over. If the file cannot be read, the current network is left as it was.
bool EvolvingNeuralNetwork::LoadWeights(const std::string& path) {
  const std::optional<std::string> bytes = vantorix::platform::ReadRegularFileText(path, V3::kMaxNetworkFileBytes);
  if (!bytes) {
    VLOG_DEBUG(SERVICE_MAIN, "[EVOLUTION] No existing weights file found, starting fresh");
    return false;
  }
  // The earlier file starts with its input size (20) as 8 bytes; a network
  // file with its version (4 bytes) and the low half of its neuron count.
  std::uint64_t header = 0;
  // At most the bytes present are copied. Header starts at zero, so a file shorter than 8 bytes
  // leaves the rest zero instead of reading past its end.
  std::memcpy(&header, bytes->data(), std::min<std::size_t>(bytes->size(), sizeof header));
  if (header == 20) {
    VLOG_DEBUG(SERVICE_MAIN, "[EVOLUTION] Detected v2 neural network file, migrating to v3...");
    NeuralNetwork old(20, 20, 5);
    old.InitializeWeights();
    // The random weights matter only until this succeeds, since it replaces all of them. On
    // failure the old network is dropped and the function ends by returning false.
    if (old.LoadFromBytes(*bytes)) {
      const auto migrated = NeuralMigration::MigrateFromV2(old, clock_);
      AdoptStructure(*migrated);
      VLOG_DEBUG(SERVICE_MAIN, "[EVOLUTION] Successfully migrated v2 network to v3!");
      VLOG_DEBUG(SERVICE_MAIN, "[EVOLUTION] Your existing learning has been preserved!");
      // Replaced atomically: a failed write leaves the old file to convert again.
      SaveToFile(path);
      VLOG_DEBUG(SERVICE_MAIN, "[EVOLUTION] Saved as v3 format for future loads");
      return true;
    }
  } else if (header == 1 || header == 2) {
    if (LoadFromBytes(*bytes, path)) {
      VLOG_DEBUG(SERVICE_MAIN, "[EVOLUTION] Loaded existing v3 evolved network (version {})", header);
      return true;
    }
    VLOG_WARN(SERVICE_MAIN, "[EVOLUTION] Existing v3 network file present but failed to load (version {})", header);
  } else {
    VLOG_WARN(SERVICE_MAIN, "[EVOLUTION] Unrecognized network file header value {}; attempting v3 load", header);
    if (LoadFromBytes(*bytes, path)) {
      VLOG_DEBUG(SERVICE_MAIN, "[EVOLUTION] Loaded network despite unexpected header value");
      return true;
    }
  }
  VLOG_DEBUG(SERVICE_MAIN, "[EVOLUTION] Starting with fresh v2-compatible network");
  return false;
}

// Runs one forward pass and keeps the counters that decide when growth may begin. Train calls it
// as well, so training samples count towards the warmup.
std::vector<double> EvolvingNeuralNetwork::Predict(const std::vector<double>& features) {
  std::vector<double> outputs = Sized(Forward(Sized(features, kFeatures)), kOutputs);
  // fetch_add gives each call its own number, so with concurrent callers just one of them gets a
  // given multiple of 200 and writes the snapshot.
  const std::uint64_t n = predictions_.fetch_add(1) + 1;
  predictions_since_growth_.fetch_add(1);
  if (!growth_activated_.load() && n > warmup_predictions_) {
    growth_activated_ = true;
    VLOG_INFO(SERVICE_MAIN, "[EVOLUTION] Growth capability activated after warmup ({} predictions)", n);
  }
  if (n % 200 == 0) EmitEvolutionSnapshot("predict", n);
  return outputs;
}

// Measures the error first, then lets the structure grow or shrink, and only then adjusts the
// weights, so the update works on the final structure. Neurogenesis and the pruning passes take
// mutex_ themselves; this method holds it only for the last step.
void EvolvingNeuralNetwork::Train(const std::vector<double>& features, const std::vector<double>& target, double rate) {
  const std::vector<double> input = Sized(features, kFeatures);
  const std::vector<double> wanted = Sized(target, kOutputs);
  const Clock::SteadyTime now = clock_.SteadyNow();

  const std::vector<double> prediction = Predict(input);
  double squares = 0.0;
  for (std::size_t i = 0; i < kOutputs; ++i) squares += (wanted[i] - prediction[i]) * (wanted[i] - prediction[i]);
  // The root mean square over the 5 outputs: one output off by 0.5 and the others exact gives
  // sqrt(0.25 / 5), about 0.224.
  const double error = std::sqrt(squares / static_cast<double>(kOutputs));
  error_since_growth_.store(error_since_growth_.load() + error);
  const std::uint64_t micro = Micro(error);
  error_sum_micro_.fetch_add(micro);
  std::uint64_t largest = max_error_micro_.load();
  // A failed exchange reloads largest with the current value, so the loop ends once this error is
  // stored or another thread has stored one at least as large.
  while (micro > largest && !max_error_micro_.compare_exchange_weak(largest, micro)) {
  }
  const std::int32_t cycles = cycles_since_growth_.fetch_add(1) + 1;

  const V3::NetworkParameters params = Parameters();
  const bool active = growth_enabled_ && growth_activated_.load();
  if (active && cycles > min_cycles_before_growth_) {
    // The mean error of the training calls since the last growth: a sum of 12 over 60 calls is
    // 0.2. The sum and the count are therefore reset together after a growth.
    const double average = error_since_growth_.load() / cycles;
    if (average > params.growth_threshold) {
      // A skip in the cooldown counts as an attempt but resets nothing, so the next call with a
      // high average tries again.
      if (now - last_growth_time_ < std::chrono::milliseconds(params.growth_cooldown_ms)) {
        growth_attempts_.fetch_add(1);
        cooldown_skips_.fetch_add(1);
      } else {
        const std::size_t before = NeuronCount();
        Neurogenesis(average, 1);
        growth_attempts_.fetch_add(1);
        // Only a neuron really added starts a new averaging period and cooldown. An attempt
        // without effect leaves both as they were.
        if (NeuronCount() > before) {
          growth_events_.fetch_add(1);
          predictions_since_growth_ = 0;
          cycles_since_growth_ = 0;
          error_since_growth_ = 0.0;
          last_growth_time_ = now;
        }
      }
    }
  }
  // Synapses go first because NeuronalPruning takes only neurons that have no links left. Neurons
  // are pruned only while the network is larger than its baseline, tested once before the pass.
  if (active && now - last_prune_time_ >= std::chrono::milliseconds(params.prune_interval_ms)) {
    SynapticPruning();
    if (NeuronCount() > Parameters().baseline_neurons) NeuronalPruning();
    last_prune_time_ = now;
  }

  std::uint64_t updates = 0;
  {
    std::lock_guard lock(mutex_);
    // The forward pass is run again because growth or pruning may have changed the network since
    // Predict. It shares one lock with the update, which reads the outputs stored in the neurons;
    // another pass in between would overwrite them.
    const std::vector<double> outputs = ForwardLocked(input);
    updates = BackPropagateLocked(outputs, wanted);
    for (const auto& synapse : graph_.SynapseSlots()) {
      if (!synapse) continue;
      synapse->aux_count = 0;
      // SynapticPruning takes a count of 0 as idle, so uses from before this point do not shield a
      // synapse in a later pass.
      synapse->use_count = 0;
    }
  }
  if (updates != 0) reinforcement_updates_.fetch_add(updates);
  const std::uint64_t c = training_cycles_.fetch_add(1) + 1;
  if (c % 100 == 0) {
    VLOG_DEBUG(SERVICE_MAIN, "[EVOLUTION] Neural network trained cycles={} cumulative_error={:g}", c,
               error_since_growth_.load());
  }
  (void)rate;  // the step size is fixed
}

// One step of gradient descent over the first three layers. The caller must hold mutex_ and have
// just run the forward pass for the same input. Returns the number of synapses updated, biases not
// included: a fully linked 20-20-5 network gives 5 * 20 + 20 * 20 = 500.
std::uint64_t EvolvingNeuralNetwork::BackPropagateLocked(const std::vector<double>& outputs,
                                                         const std::vector<double>& target) {
  // The reference stays usable throughout, as the loops change weights and biases but never the
  // structure the plan was compiled from.
  const V3::ForwardPlan& plan = PlanLocked();
  const auto& in = plan.input_layer;
  const auto& hidden = plan.hidden_layer;
  const auto& out = plan.output_layer;
  if (out.empty() && hidden.empty()) return 0;  // fewer than three layers: nothing to train
  const auto output_of = [this](V3::Handle h) { return h == V3::kNoHandle ? 0.0 : graph_.NeuronAt(h).output; };
  const auto update = [this](V3::Handle synapse, double delta) {
    double& weight = graph_.SynapseAt(synapse).weight;
    weight = std::clamp(weight + delta, -kWeightLimit, kWeightLimit);
  };
  std::uint64_t updates = 0;

  // The targets are 5 long; a last layer of more neurons trains only the first 5.
  const std::size_t delta_count = std::min(outputs.size(), target.size());
  std::vector<double> delta_out(delta_count);
  for (std::size_t k = 0; k < delta_count; ++k) {
    // The error times the sigmoid's slope. A target of 1 and an output of 0.6 give 0.4 * 0.6 * 0.4
    // = 0.096; with a hidden output of 0.5, the weight then moves by 0.01 * 0.096 * 0.5 = 0.00048.
    delta_out[k] = (target[k] - outputs[k]) * outputs[k] * (1.0 - outputs[k]);
  }
  for (std::size_t k = 0; k < out.size() && k < delta_count; ++k) {
    for (std::size_t j = 0; j < hidden.size(); ++j) {
      const V3::Handle synapse = plan.hidden_to_output[k * hidden.size() + j];
      if (synapse == V3::kNoHandle) continue;
      update(synapse, kStep * delta_out[k] * output_of(hidden[j]));
      ++updates;
    }
    if (out[k] != V3::kNoHandle) graph_.NeuronAt(out[k]).bias += kStep * delta_out[k];
  }
  // The sigmoid's derivative, whatever the hidden neuron's activation; the
  // output weights as just updated.
  std::vector<double> delta_hidden(hidden.size());
  for (std::size_t j = 0; j < hidden.size(); ++j) {
    double sum = 0.0;
    for (std::size_t k = 0; k < delta_count && k < out.size(); ++k) {
      const V3::Handle synapse = plan.hidden_to_output[k * hidden.size() + j];
      // A pair without a synapse passes no error back, so a hidden neuron with no link to the
      // outputs gets a delta of 0 and its incoming weights stay unchanged.
      if (synapse != V3::kNoHandle) sum += delta_out[k] * graph_.SynapseAt(synapse).weight;
    }
    const double o = output_of(hidden[j]);
    delta_hidden[j] = o * sum * (1.0 - o);
  }
  for (std::size_t j = 0; j < hidden.size(); ++j) {
    for (std::size_t i = 0; i < in.size(); ++i) {
      const V3::Handle synapse = plan.input_to_hidden[j * in.size() + i];
      if (synapse == V3::kNoHandle) continue;
      update(synapse, kStep * delta_hidden[j] * output_of(in[i]));
      ++updates;
    }
    if (hidden[j] != V3::kNoHandle) graph_.NeuronAt(hidden[j]).bias += kStep * delta_hidden[j];
  }
  return updates;
}

// Compares the present size with the converted network's: 20 + 20 + 5 = 45 neurons and 20 * 20 +
// 20 * 5 = 500 synapses. With 54 neurons it reports +9 and +20%.
void EvolvingNeuralNetwork::PrintEvolutionStats() const {
  // Signed, because one figure may be below its start while the other is above; an unsigned
  // difference would wrap.
  const auto neurons = static_cast<std::int32_t>(NeuronCount());
  const auto synapses = static_cast<std::int32_t>(SynapseCount());
  VLOG_DEBUG(SERVICE_MAIN, "\n=== Evolution Statistics ===");
  VLOG_DEBUG(SERVICE_MAIN, "Original v2: 45 neurons, 500 synapses");
  VLOG_DEBUG(SERVICE_MAIN, "Current v3: {} neurons, {} synapses", neurons, synapses);
  if (neurons > 45 || synapses > 500) {
    VLOG_DEBUG(SERVICE_MAIN, "Growth: +{} neurons (+{:g}%)", neurons - 45,
               (static_cast<double>(neurons) / 45.0 - 1.0) * 100.0);
    VLOG_DEBUG(SERVICE_MAIN, "        +{} synapses", synapses - 500);
  } else {
    VLOG_DEBUG(SERVICE_MAIN, "Network has not evolved yet (still warming up)");
  }
  VLOG_DEBUG(SERVICE_MAIN, "Growth enabled: {}", growth_activated_.load() ? "YES" : "NO");
  VLOG_DEBUG(SERVICE_MAIN, "Predictions since growth: {}", predictions_since_growth_.load());
}

}  // namespace Vantorix::CHE
