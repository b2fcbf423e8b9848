// The earlier fixed network: its random start and its file.

#include <cmath>
#include <optional>
#include <random>

#include "Core/che_v3/byte_io.h"
#include "Core/che_v3/neural_migration.h"
#include "Platform/safe_file.h"

namespace Vantorix::CHE {
namespace {

using V3::ByteReader;

// False at the end of the data and for NaN or infinity, which would otherwise spread through every
// later pass.
bool GetFinite(ByteReader& r, double& value) { return r.Get(value) && std::isfinite(value); }

}  // namespace

// Everything starts at zero. W1 is indexed by input, then hidden neuron; W2 by hidden neuron, then
// output.
NeuralNetwork::NeuralNetwork(std::size_t inputs, std::size_t hidden, std::size_t outputs)
    : input_size(inputs),
      hidden_size(hidden),
      output_size(outputs),
      W1(inputs, std::vector<double>(hidden, 0.0)),
      W2(hidden, std::vector<double>(outputs, 0.0)),
      b1(hidden, 0.0),
      b2(outputs, 0.0) {}

// Draws weights from a normal distribution scaled by sqrt(2 / (units before + units after)), which
// keeps signals at a similar size across layers. For 20-20-5 the scales are about 0.224 and 0.283;
// biases get a hundredth of that. The seed differs from run to run.
void NeuralNetwork::InitializeWeights() {
  std::mt19937 rng{std::random_device{}()};
  std::normal_distribution<double> normal(0.0, 1.0);
  const double first = std::sqrt(2.0 / static_cast<double>(input_size + hidden_size));
  const double second = std::sqrt(2.0 / static_cast<double>(hidden_size + output_size));
  for (auto& row : W1) {
    for (auto& w : row) w = normal(rng) * first;
  }
  for (auto& row : W2) {
    for (auto& w : row) w = normal(rng) * second;
  }
  for (auto& b : b1) b = normal(rng) * first * 0.01;
  for (auto& b : b2) b = normal(rng) * second * 0.01;
}

// Three 8-byte sizes and then the weights and biases: 20-20-5 gives 24 + 8 * (400 + 100 + 20 + 5)
// = 4224 bytes.
std::size_t NeuralNetwork::FileBytes() const {
  return 3 * sizeof(std::uint64_t) +
         sizeof(double) * (input_size * hidden_size + hidden_size * output_size + hidden_size + output_size);
}

bool NeuralNetwork::LoadWeights(const std::string& path) {
  const std::optional<std::string> bytes = vantorix::platform::ReadRegularFileText(path, FileBytes());
  return bytes && LoadFromBytes(*bytes);
}

bool NeuralNetwork::LoadFromBytes(std::string_view bytes) {
  // A file of another length is cut short or not this network's: converting
  // it would replace the old file by a network of zeros or garbage.
  if (bytes.size() != FileBytes()) return false;
  ByteReader r(bytes);
  std::uint64_t inputs = 0;
  std::uint64_t hidden = 0;
  std::uint64_t outputs = 0;
  if (!r.Get(inputs) || !r.Get(hidden) || !r.Get(outputs)) return false;
  if (inputs != input_size || hidden != hidden_size || outputs != output_size) return false;
  // Values are read into a separate network in the file's order, W1, W2, b1, b2, and moved over
  // only at the end. A bad value halfway thus leaves this network unchanged.
  NeuralNetwork read(input_size, hidden_size, output_size);
  for (auto& row : read.W1) {
    for (auto& w : row) {
      if (!GetFinite(r, w)) return false;
    }
  }
  for (auto& row : read.W2) {
    for (auto& w : row) {
      if (!GetFinite(r, w)) return false;
    }
  }
  for (auto& b : read.b1) {
    if (!GetFinite(r, b)) return false;
  }
  for (auto& b : read.b2) {
    if (!GetFinite(r, b)) return false;
  }
  W1 = std::move(read.W1);
  W2 = std::move(read.W2);
  b1 = std::move(read.b1);
  b2 = std::move(read.b2);
  return true;
}

}  // namespace Vantorix::CHE
