// The engine's evolving network on one core, as the worker runs it for each
// sample: Predict (one forward pass; target under 20 µs) and Train (two
// forward passes and one back-propagation step; target under 100 µs), on the
// start network (45 neurons, 500 synapses) and after 20 grown neurons.
// Growth and pruning are not yet active (as during the first 1000
// predictions), so every iteration measures the same network.
//
//   build/bench/evolving_network_bench
#include <cmath>
#include <memory>
#include <vector>

#include <benchmark/benchmark.h>

#include "Core/che_v3/neural_migration.h"

namespace {

using Vantorix::CHE::EvolvingNeuralNetwork;

std::vector<double> Features() {
  std::vector<double> f;
  for (int i = 0; i < 20; ++i) f.push_back(0.5 + 0.4 * std::sin(0.7 * i));
  return f;
}

std::unique_ptr<EvolvingNeuralNetwork> Network(int grown) {
  auto network = std::make_unique<EvolvingNeuralNetwork>();
  for (int i = 0; i < grown; ++i) network->Neurogenesis(1.0, 1);
  return network;
}

void Predict(benchmark::State& state) {
  auto network = Network(static_cast<int>(state.range(0)));
  const auto features = Features();
  for (auto _ : state) benchmark::DoNotOptimize(network->Predict(features));
  state.counters["neurons"] = static_cast<double>(network->NeuronCount());
  state.counters["synapses"] = static_cast<double>(network->SynapseCount());
}
BENCHMARK(Predict)->Arg(0)->Arg(20)->Unit(benchmark::kMicrosecond);

void Train(benchmark::State& state) {
  auto network = Network(static_cast<int>(state.range(0)));
  const auto features = Features();
  const std::vector<double> target(features.begin(), features.begin() + 5);
  for (auto _ : state) network->Train(features, target, 0.01);
  state.counters["neurons"] = static_cast<double>(network->NeuronCount());
  state.counters["synapses"] = static_cast<double>(network->SynapseCount());
}
// 450 steps stay inside the warm-up: the network keeps its shape for the whole run.
BENCHMARK(Train)->Arg(0)->Arg(20)->Unit(benchmark::kMicrosecond)->Iterations(450);

}  // namespace

BENCHMARK_MAIN();
