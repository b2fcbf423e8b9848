// The LSTM autoencoder with the engine's configuration (42 features, hidden
// 64, latent 32, 3 layers, 20 steps) on one core:
// - one training run: 5 batches of 32 sequences, each batch a forward and
//   backward pass per sequence and one Adam update, then every trained
//   sequence scored again (target: under 3 s);
// - one anomaly score: the encoder over one step and the decoder over 20, as
//   the engine scores each sample (target: under 2 ms);
// - a score of a whole 20-step sequence, for comparison.
//
//   build/bench/lstm_bench
#include <cmath>
#include <vector>

#include <benchmark/benchmark.h>

#include "Core/che/lstm_autoencoder.h"

namespace {

using Vantorix::CHE::LSTMAutoencoder;
using Vantorix::CHE::LSTMConfig;
using Vantorix::CHE::LSTMSequence;

LSTMConfig EngineConfig() {
  LSTMConfig config;
  config.input_size = 42;
  config.hidden_size = 64;
  config.latent_size = 32;
  config.sequence_length = 20;
  return config;
}

LSTMSequence Sequence(int steps, double phase) {
  LSTMSequence sequence(static_cast<std::size_t>(steps));
  for (int t = 0; t < steps; ++t) {
    for (int f = 0; f < 42; ++f) {
      sequence[static_cast<std::size_t>(t)].push_back(0.5 + 0.3 * std::sin(0.6 * (t + phase) + 0.4 * f));
    }
  }
  return sequence;
}

void TrainingRun(benchmark::State& state) {
  LSTMAutoencoder model(EngineConfig(), 1u);
  std::vector<LSTMSequence> sequences;
  for (int i = 0; i < 160; ++i) sequences.push_back(Sequence(20, 0.1 * i));
  for (auto _ : state) model.Train(sequences);
  state.counters["adam_steps"] = model.AdamStepCount();
}
BENCHMARK(TrainingRun)->Unit(benchmark::kMillisecond)->MinTime(5.0);

void AnomalyScoreOneStep(benchmark::State& state) {
  LSTMAutoencoder model(EngineConfig(), 1u);
  const LSTMSequence sample = Sequence(1, 0.0);
  for (auto _ : state) benchmark::DoNotOptimize(model.ScoreSequence(sample));
}
BENCHMARK(AnomalyScoreOneStep)->Unit(benchmark::kMicrosecond);

void ScoreTwentySteps(benchmark::State& state) {
  LSTMAutoencoder model(EngineConfig(), 1u);
  const LSTMSequence sequence = Sequence(20, 0.0);
  for (auto _ : state) benchmark::DoNotOptimize(model.ScoreSequence(sequence));
}
BENCHMARK(ScoreTwentySteps)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
