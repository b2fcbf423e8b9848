/*
 * Builds a stacked encoder and decoder joined by two dense layers, and measures how far a sequence
 * lies from its own reconstruction. A sequence becomes a step matrix, runs through the encoder to
 * one latent vector, and is unrolled again by the decoder; the mean squared difference is the
 * score. Parameters are read under a shared lock, while the error history and training figures sit
 * behind a separate mutex that is taken only after the parameter lock is released. Scoring
 * therefore feeds the history without holding up a parameter update.
 */
#include "Core/che/lstm_autoencoder.h"

#include <algorithm>
#include <cmath>

namespace Vantorix::CHE {

namespace {

struct LayerShape {
  Eigen::Index input;
  Eigen::Index hidden;
};

// Keeps every layer at least one value wide: a hidden size of 2 divided by layer number 3 is 0 and
// becomes 1.
Eigen::Index AtLeastOne(std::int64_t value) { return static_cast<Eigen::Index>(std::max<std::int64_t>(1, value)); }

std::vector<LayerShape> EncoderShapes(const LSTMConfig& config) {
  const std::int32_t layers = std::max(1, config.num_layers);
  std::vector<LayerShape> shapes;
  Eigen::Index input = AtLeastOne(config.input_size);
  for (std::int32_t k = 1; k <= layers; ++k) {
    // Divides the configured size by the layer number, not the previous layer's width: 64 gives
    // 64, 32, 21.
    const Eigen::Index hidden = AtLeastOne(config.hidden_size / k);
    shapes.push_back({input, hidden});
    input = hidden;
  }
  return shapes;
}

std::vector<LayerShape> DecoderShapes(const LSTMConfig& config, Eigen::Index encoder_width) {
  const std::int32_t layers = std::max(1, config.num_layers);
  std::vector<LayerShape> shapes;
  Eigen::Index input = encoder_width;
  for (std::int32_t j = layers - 1; j >= 0; --j) {
    // The last layer (j = 0) has the input's width, so its output can be compared with the input
    // value by value; testing j first also avoids a division by zero. With a single layer the
    // decoder goes straight from the encoder width to the input width.
    const Eigen::Index hidden = j == 0 ? AtLeastOne(config.input_size) : AtLeastOne(config.hidden_size / j);
    shapes.push_back({input, hidden});
    input = hidden;
  }
  return shapes;
}

}  // namespace

LSTMAutoencoder::LSTMAutoencoder(const LSTMConfig& config, std::optional<std::uint32_t> seed)
    : config_(config), seed_(seed), optimizer_(config.learning_rate) {
  // Must come before the first NextSeed call. All later seeds are drawn from this one generator,
  // so adding or moving a draw changes the weights and masks that a given seed produces.
  if (seed_) seed_generator_.seed(*seed_);
  shuffle_generator_.seed(NextSeed());

  const auto encoder_shapes = EncoderShapes(config_);
  for (const auto& shape : encoder_shapes) {
    encoder_.emplace_back(shape.input, shape.hidden, config_.dropout, NextSeed(), NextSeed());
  }
  const Eigen::Index width = encoder_shapes.back().hidden;
  const Eigen::Index latent = AtLeastOne(config_.latent_size);
  encoder_dense_ = LSTMDenseLayer(latent, width);
  decoder_dense_ = LSTMDenseLayer(width, latent);
  const auto decoder_shapes = DecoderShapes(config_, width);
  for (std::size_t j = 0; j < decoder_shapes.size(); ++j) {
    // No dropout on the reconstruction itself: with dropout there, training
    // would pull the undropped output to (1 - p) times the input.
    const bool last = j + 1 == decoder_shapes.size();
    decoder_.emplace_back(decoder_shapes[j].input, decoder_shapes[j].hidden, last ? 0.0 : config_.dropout, NextSeed(),
                          NextSeed());
  }
  // Runs last because it fills the dense matrices and walks the layers, which must already have
  // their final shapes.
  InitializeWeights();
}

std::uint32_t LSTMAutoencoder::NextSeed() {
  std::lock_guard lock(random_mutex_);
  if (seed_) return static_cast<std::uint32_t>(seed_generator_());
  return std::random_device{}();
}

void LSTMAutoencoder::InitializeWeights() {
  std::vector<std::uint32_t> cell_seeds;
  // Drawn before the parameter lock is taken, so random_mutex_ is never acquired while that lock
  // is held.
  for (std::size_t k = 0; k < encoder_.size() + decoder_.size(); ++k) cell_seeds.push_back(NextSeed());

  std::unique_lock lock(parameters_mutex_);
  std::mt19937 generator(kDenseSeed);
  std::normal_distribution<double> normal(0.0, 0.1);  // one distribution: its spare value carries over
  const auto fill_matrix = [&](LSTMMatrix& m) {
    for (Eigen::Index r = 0; r < m.rows(); ++r) {
      for (Eigen::Index c = 0; c < m.cols(); ++c) m(r, c) = normal(generator);
    }
  };
  const auto fill_vector = [&](LSTMVector& v) {
    for (Eigen::Index r = 0; r < v.size(); ++r) v(r) = normal(generator);
  };
  fill_matrix(encoder_dense_.weights);
  fill_vector(encoder_dense_.bias);
  fill_matrix(decoder_dense_.weights);
  fill_vector(decoder_dense_.bias);

  std::size_t next = 0;
  for (auto& layer : encoder_) layer.MutableCell().InitializeWeights(cell_seeds[next++]);
  // The index runs on from the encoder loop, so the decoder cells take the seeds that follow the
  // encoder's and no two cells share a draw.
  for (auto& layer : decoder_) layer.MutableCell().InitializeWeights(cell_seeds[next++]);
}

Eigen::Index LSTMAutoencoder::DecodedSteps() const {
  // A negative sequence length counts as 0 steps, which decodes to an empty sequence.
  return static_cast<Eigen::Index>(std::max<std::int32_t>(0, config_.sequence_length));
}

LSTMVector LSTMAutoencoder::EncodeSteps(const LSTMMatrix& steps) const {
  // Without this return, the last-row access below would ask for row -1.
  if (steps.rows() == 0) return {};
  LSTMMatrix x = steps;
  for (const auto& layer : encoder_) x = layer.Forward(x);
  // Only the last step's output goes into the latent vector; earlier steps count through the state
  // the layers carried forward.
  return encoder_dense_.Apply(x.row(x.rows() - 1).transpose());
}

LSTMMatrix LSTMAutoencoder::DecodeLatent(const LSTMVector& latent) const {
  const LSTMVector seed = decoder_dense_.Apply(latent);
  // Each step gets the same input row, so differences between the rebuilt steps come from the
  // decoder layers' recurrent state alone.
  LSTMMatrix x = seed.transpose().replicate(DecodedSteps(), 1);
  for (const auto& layer : decoder_) x = layer.Forward(x);
  return x;
}

std::vector<double> LSTMAutoencoder::Encode(const LSTMSequence& sequence) const {
  const LSTMMatrix steps = ToStepMatrix(sequence, encoder_.front().InputSize());
  std::shared_lock lock(parameters_mutex_);
  const LSTMVector latent = EncodeSteps(steps);
  return {latent.data(), latent.data() + latent.size()};
}

LSTMSequence LSTMAutoencoder::Decode(const std::vector<double>& latent) const {
  const LSTMVector z = Eigen::Map<const LSTMVector>(latent.data(), static_cast<Eigen::Index>(latent.size()));
  // Also covers the sequence length that DecodeLatent reads, which a model load may change.
  std::shared_lock lock(parameters_mutex_);
  return ToSequence(DecodeLatent(z));
}

double LSTMAutoencoder::MeanSquaredError(const LSTMSequence& input, const LSTMSequence& rebuilt) {
  double sum = 0;
  std::size_t compared = 0;
  const std::size_t steps = std::min(input.size(), rebuilt.size());
  for (std::size_t t = 0; t < steps; ++t) {
    const std::size_t n = std::min(input[t].size(), rebuilt[t].size());
    for (std::size_t k = 0; k < n; ++k) {
      const double d = input[t][k] - rebuilt[t][k];
      sum += d * d;
    }
    // Averages over values, not steps: differences of 1 and 3 in one step and 2 in the next give
    // (1 + 9 + 4) / 3, about 4.67.
    compared += n;
  }
  return compared == 0 ? 0.0 : sum / static_cast<double>(compared);
}

double LSTMAutoencoder::ReconstructionError(const LSTMSequence& sequence) const {
  const LSTMMatrix steps = ToStepMatrix(sequence, encoder_.front().InputSize());
  LSTMMatrix rebuilt;
  {
    // One lock spans both halves, so encoder and decoder belong to the same parameters; separate
    // Encode and Decode calls could have an update between them.
    std::shared_lock lock(parameters_mutex_);
    rebuilt = DecodeLatent(EncodeSteps(steps));
  }
  // Compares with the caller's sequence, so one shorter than the rebuilt sequence is judged only
  // on the steps it has.
  return MeanSquaredError(sequence, ToSequence(rebuilt));
}

double LSTMAutoencoder::ScoreSequence(const LSTMSequence& sequence) {
  const double error = ReconstructionError(sequence);
  RecordError(error);
  return error;
}

void LSTMAutoencoder::RecordError(double error) {
  std::lock_guard lock(figures_mutex_);
  history_.Record(error);
}

double LSTMAutoencoder::ComputeAnomalyThreshold() const {
  std::lock_guard lock(figures_mutex_);
  // Computes from the current history without storing the result; AnomalyThreshold keeps returning
  // the stored value.
  return history_.AnomalyThreshold(sequences_trained_);
}

LSTMTrainingFigures LSTMAutoencoder::Figures() const {
  std::lock_guard lock(figures_mutex_);
  // Filled under one lock, so the threshold, statistics, loss and count belong to the same moment.
  return {anomaly_threshold_, history_.Mean(), history_.StdDev(), last_loss_, sequences_trained_};
}

void LSTMAutoencoder::RestoreFigures(const LSTMTrainingFigures& figures) {
  std::lock_guard lock(figures_mutex_);
  anomaly_threshold_ = figures.anomaly_threshold;
  history_.RestoreStatistics(figures.error_mean, figures.error_std);
  last_loss_ = figures.last_loss;
  // A negative count is taken as 0.
  sequences_trained_ = std::max(0, figures.sequences_trained);
}

double LSTMAutoencoder::AnomalyThreshold() const {
  std::lock_guard lock(figures_mutex_);
  return anomaly_threshold_;
}

std::vector<double> LSTMAutoencoder::ErrorHistory() const {
  std::lock_guard lock(figures_mutex_);
  return {history_.Values().begin(), history_.Values().end()};
}

int LSTMAutoencoder::AdamStepCount() const {
  // The optimizer belongs to the training mutex, so this call can wait for a training call in
  // progress.
  std::lock_guard lock(training_mutex_);
  return optimizer_.StepCount();
}

}  // namespace Vantorix::CHE
