#pragma once
// Configurations, synthetic sequences and comparisons shared by the LSTM suites.

#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

#include "Core/che/lstm_autoencoder.h"
#include "Core/che/lstm_config.h"
#include "Core/che/lstm_types.h"

namespace Vantorix::CHE::testing {

// The engine's configuration: 42 features, hidden 64, latent 32, 3 layers, 20 steps.
inline LSTMConfig EngineConfig() {
  LSTMConfig config;
  config.input_size = 42;
  config.hidden_size = 64;
  config.latent_size = 32;
  config.sequence_length = 20;
  return config;
}

// Small enough for a finite-difference check of every parameter.
inline LSTMConfig SmallConfig(double dropout) {
  LSTMConfig config;
  config.input_size = 4;
  config.hidden_size = 6;
  config.latent_size = 6;
  config.num_layers = 2;
  config.sequence_length = 3;
  config.dropout = dropout;
  return config;
}

// Smooth periodic sequences: feature f at step t is
// 0.5 + 0.3·sin(2π·(t + phase)/period + 0.4·f), each sequence with its own phase.
inline std::vector<LSTMSequence> PeriodicSequences(int count, int steps, int features, std::uint32_t seed,
                                                   double period = 10.0) {
  std::mt19937 generator(seed);
  std::uniform_real_distribution<double> phase(0.0, period);
  std::vector<LSTMSequence> sequences;
  for (int n = 0; n < count; ++n) {
    const double shift = phase(generator);
    LSTMSequence sequence(static_cast<std::size_t>(steps));
    for (int t = 0; t < steps; ++t) {
      for (int f = 0; f < features; ++f) {
        sequence[static_cast<std::size_t>(t)].push_back(0.5 +
                                                        0.3 * std::sin(2.0 * M_PI * (t + shift) / period + 0.4 * f));
      }
    }
    sequences.push_back(std::move(sequence));
  }
  return sequences;
}

// ‖a - b‖ / max(‖a‖, ‖b‖), 0 when both are zero.
inline double RelativeError(const LSTMMatrix& a, const LSTMMatrix& b) {
  const double scale = std::max(a.norm(), b.norm());
  return scale == 0 ? 0.0 : (a - b).norm() / scale;
}

inline bool SameParameters(const LSTMCell& a, const LSTMCell& b) {
  return a.W() == b.W() && a.U() == b.U() && a.b() == b.b();
}

}  // namespace Vantorix::CHE::testing
