#pragma once
// The engine's evolving network and the way from the earlier fixed network to
// it.
//
// NeuralNetwork is the earlier 20-20-5 network with two weight matrices; it is
// kept only to read its files (4224 bytes: the three sizes, W1, W2, b1, b2)
// and to seed the start network. NeuralMigration builds an evolving network
// of the same shape and weights from one. EvolvingNeuralNetwork is the
// engine's network "CHE_Evolved": it predicts 5 outputs from 20 features,
// trains by one back-propagation step per sample, grows a neuron when the
// error stays high and prunes at an interval; its start network is a
// migrated one (45 neurons, 500 synapses), and LoadWeights takes either file
// format, converting the earlier one in place.
//
// Thread safety: Predict, Train and LoadWeights run on one thread at a time
// (the engine's worker, or its initialisation before the worker starts);
// SaveToFile and every reader may run on other threads at once. The growth
// figures are atomics.

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "Core/che_v3/evolving_network.h"
#include "Core/shared-utils/clock.h"

namespace Vantorix::CHE {

class NeuralNetwork {
 public:
  NeuralNetwork(std::size_t input_size, std::size_t hidden_size, std::size_t output_size);

  // Xavier normal initialisation from a generator seeded by the random device.
  void InitializeWeights();
  // Reads a file of the earlier network; true only for a file of exactly
  // this network's size whose sizes match and whose values are all finite.
  // The network is unchanged otherwise.
  bool LoadWeights(const std::string& path);
  bool LoadFromBytes(std::string_view bytes);
  // The file's size for this network's sizes.
  std::size_t FileBytes() const;

  std::size_t input_size;
  std::size_t hidden_size;
  std::size_t output_size;
  std::vector<std::vector<double>> W1;  // input_size rows of hidden_size
  std::vector<std::vector<double>> W2;  // hidden_size rows of output_size
  std::vector<double> b1;
  std::vector<double> b2;
};

class NeuralMigration {
 public:
  // A new network "CHE_Main" of the old one's shape, weights and biases.
  static std::unique_ptr<V3::NeuroplasticNetwork> MigrateFromV2(const NeuralNetwork& old,
                                                                const Clock& clock = SystemClock());
};

class EvolvingNeuralNetwork : public V3::NeuroplasticNetwork {
 public:
  explicit EvolvingNeuralNetwork(const Clock& clock = SystemClock());

  // Replaces the structure by a migrated 20-20-5 network of random weights.
  void InitializeFromV2();
  // True when the network now holds the file's network, loaded or converted
  // from the earlier format (the converted file replaces the old one).
  bool LoadWeights(const std::string& path);

  // Exactly 5 outputs for the first 20 features (missing ones are 0).
  std::vector<double> Predict(const std::vector<double>& features);
  // One training step toward the first 5 target values; the step size is
  // 0.01 whatever rate says.
  void Train(const std::vector<double>& features, const std::vector<double>& target, double rate);
  void PrintEvolutionStats() const;

  std::int32_t CyclesSinceGrowth() const { return cycles_since_growth_.load(); }
  double ErrorSinceGrowth() const { return error_since_growth_.load(); }
  std::uint32_t PredictionsSinceGrowth() const { return predictions_since_growth_.load(); }
  bool GrowthActivated() const { return growth_activated_.load(); }

 private:
  // One back-propagation step over layers 0-1-2; the number of weights updated.
  std::uint64_t BackPropagateLocked(const std::vector<double>& outputs, const std::vector<double>& target);

  bool growth_enabled_ = true;
  std::atomic<bool> growth_activated_{false};
  std::uint32_t warmup_predictions_ = 1000;
  std::atomic<std::uint32_t> predictions_since_growth_{0};
  std::atomic<std::int32_t> cycles_since_growth_{0};
  std::atomic<double> error_since_growth_{0.0};
  std::int32_t min_cycles_before_growth_ = 10;
};

}  // namespace Vantorix::CHE
