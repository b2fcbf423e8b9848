// Training of the LSTM autoencoder: the training-mode forward pass, back-
// propagation through time, the batch update with Adam and the training run.

#include <algorithm>
#include <cmath>
#include <exception>
#include <limits>
#include <numeric>
#include <string>

#include "Core/che/lstm_autoencoder.h"
#include "Core/shared-utils/logger.h"

namespace Vantorix::CHE {

namespace {

// An empty matrix stands for "no dropout". It has static lifetime because MaskAt returns a
// reference to it.
const LSTMMatrix kNoMask;

// A mask list shorter than the layer stack is allowed: layers past its end run without dropout, so
// default-constructed LSTMDropoutMasks switch it off everywhere. The returned reference may point
// into `masks`, which must outlive its use.
const LSTMMatrix& MaskAt(const std::vector<LSTMMatrix>& masks, std::size_t k) {
  return k < masks.size() ? masks[k] : kNoMask;
}

}  // namespace

// Draws the random masks and leaves the computation to the const overload, whose result depends
// only on its arguments and the parameters. random_mutex_ is released before that overload takes
// parameters_mutex_, so the two are not held together here.
LSTMTrainingPass LSTMAutoencoder::ForwardTraining(const LSTMSequence& sequence) {
  LSTMDropoutMasks masks;
  {
    std::lock_guard lock(random_mutex_);
    const auto steps = static_cast<Eigen::Index>(sequence.size());
    // Encoder masks need one row per input step, decoder masks one per reconstructed step; the two
    // counts may differ.
    for (auto& layer : encoder_) masks.encoder.push_back(layer.DrawDropoutMask(steps));
    for (auto& layer : decoder_) masks.decoder.push_back(layer.DrawDropoutMask(DecodedSteps()));
  }
  return ForwardTraining(sequence, masks);
}

LSTMTrainingPass LSTMAutoencoder::ForwardTraining(const LSTMSequence& sequence, const LSTMDropoutMasks& masks) const {
  LSTMTrainingPass pass;
  const Eigen::Index width = encoder_.front().InputSize();
  pass.input = ToStepMatrix(sequence, width);
  // Counts the real values of each step, so that zero padding never enters the error. With a width
  // of 4, steps of 2 and 6 values give widths 2 and 4.
  for (const auto& step : sequence) pass.widths.push_back(std::min(width, static_cast<Eigen::Index>(step.size())));

  // Held to the end of the pass, so all layers read parameters of the same update; ApplyUpdate
  // takes this mutex exclusively.
  std::shared_lock lock(parameters_mutex_);
  LSTMMatrix x = pass.input;
  pass.encoder.resize(encoder_.size());
  for (std::size_t k = 0; k < encoder_.size(); ++k) {
    x = encoder_[k].ForwardTraining(x, MaskAt(masks.encoder, k), pass.encoder[k]);
  }
  // The whole sequence is squeezed into its last step's output. An empty sequence has no last row,
  // so a zero vector of the same size takes its place.
  pass.encoder_output = x.rows() > 0 ? LSTMVector(x.row(x.rows() - 1).transpose()) : LSTMVector::Zero(EncoderWidth());
  pass.latent = encoder_dense_.Apply(pass.encoder_output);
  pass.decoder_seed = decoder_dense_.Apply(pass.latent);
  x = pass.decoder_seed.transpose().replicate(DecodedSteps(), 1);
  pass.decoder.resize(decoder_.size());
  for (std::size_t k = 0; k < decoder_.size(); ++k) {
    x = decoder_[k].ForwardTraining(x, MaskAt(masks.decoder, k), pass.decoder[k]);
  }
  pass.output = std::move(x);

  double sum = 0;
  // The reconstruction has DecodedSteps() rows whatever the input's length, so only the steps that
  // both have are compared.
  const Eigen::Index steps = std::min(pass.input.rows(), pass.output.rows());
  for (Eigen::Index t = 0; t < steps; ++t) {
    const Eigen::Index n = pass.widths[static_cast<std::size_t>(t)];
    sum += (pass.output.row(t).head(n) - pass.input.row(t).head(n)).squaredNorm();
    pass.compared += n;
  }
  // Differences of 1 and 3 give a sum of 10 over 2 values, an error of 5. With nothing compared
  // the error is 0 instead of 0/0.
  pass.error = pass.compared == 0 ? 0.0 : sum / static_cast<double>(pass.compared);
  return pass;
}

LSTMAutoencoderGradients LSTMAutoencoder::ZeroGradients() const {
  LSTMAutoencoderGradients g;
  std::shared_lock lock(parameters_mutex_);
  g.encoder_dense = LSTMMatrix::Zero(encoder_dense_.weights.rows(), encoder_dense_.weights.cols());
  g.encoder_dense_bias = LSTMVector::Zero(encoder_dense_.bias.size());
  g.decoder_dense = LSTMMatrix::Zero(decoder_dense_.weights.rows(), decoder_dense_.weights.cols());
  g.decoder_dense_bias = LSTMVector::Zero(decoder_dense_.bias.size());
  for (const auto& layer : encoder_) g.encoder.emplace_back(layer.InputSize(), layer.HiddenSize());
  for (const auto& layer : decoder_) g.decoder.emplace_back(layer.InputSize(), layer.HiddenSize());
  return g;
}

// Adds this pass's gradients to those already in `gradients`, which is how a batch accumulates.
// The parameters must still be those the pass ran with; TrainBatchLocked ensures this by updating
// only after its last Backward.
void LSTMAutoencoder::Backward(const LSTMTrainingPass& pass, LSTMAutoencoderGradients& gradients) const {
  if (gradients.encoder.size() != encoder_.size() || gradients.decoder.size() != decoder_.size() ||
      gradients.encoder_dense.rows() != encoder_dense_.weights.rows() ||
      gradients.encoder_dense.cols() != encoder_dense_.weights.cols() ||
      gradients.decoder_dense.rows() != decoder_dense_.weights.rows() ||
      gradients.decoder_dense.cols() != decoder_dense_.weights.cols()) {
    // Lets a caller hand in a default-constructed set; whatever a set of the wrong shape held is
    // dropped. This must come before the shared lock below, because ZeroGradients takes the same
    // mutex itself.
    gradients = ZeroGradients();
  }
  const Eigen::Index width = EncoderWidth();
  // A pass of another model (or a hand-made one) has nothing to give.
  if (pass.encoder.size() != encoder_.size() || pass.decoder.size() != decoder_.size() ||
      pass.encoder_output.size() != width || pass.decoder_seed.size() != width ||
      pass.latent.size() != encoder_dense_.weights.rows() || pass.input.cols() != encoder_.front().InputSize() ||
      pass.widths.size() != static_cast<std::size_t>(pass.input.rows()) ||
      pass.output.cols() != decoder_.back().HiddenSize()) {
    return;
  }

  std::shared_lock lock(parameters_mutex_);
  // d loss / d output for loss = Σ (y - x)² over the compared values.
  LSTMMatrix d = LSTMMatrix::Zero(pass.output.rows(), pass.output.cols());
  const Eigen::Index steps = std::min(pass.input.rows(), pass.output.rows());
  for (Eigen::Index t = 0; t < steps; ++t) {
    const Eigen::Index n = pass.widths[static_cast<std::size_t>(t)];
    // The slope of (y - x)² is 2(y - x): y = 0.5 and x = 0.2 give 0.6. Values past the step's
    // width keep a zero gradient, so padding trains nothing.
    d.row(t).head(n) = 2.0 * (pass.output.row(t).head(n) - pass.input.row(t).head(n));
  }
  // Runs from the top layer down, each call turning the gradient of a layer's output into that of
  // its input, which is the output of the layer below. Testing before decrementing lets the
  // unsigned index stop after 0.
  for (std::size_t k = decoder_.size(); k-- > 0;) d = decoder_[k].Backward(pass.decoder[k], d, gradients.decoder[k]);

  // Every decoder step read the same dense output, so its gradient is the sum
  // over the steps of the gradient that reached the decoder's input.
  LSTMVector d_seed = d.rows() > 0 ? LSTMVector(d.colwise().sum().transpose()) : LSTMVector::Zero(width);
  // 1 - y² is the slope of tanh expressed by its output y: 0.5 gives 0.75, while a saturated
  // output of 1 passes nothing back.
  const LSTMVector d_decoder_pre = (d_seed.array() * (1.0 - pass.decoder_seed.array().square())).matrix();
  gradients.decoder_dense.noalias() += d_decoder_pre * pass.latent.transpose();
  gradients.decoder_dense_bias += d_decoder_pre;
  const LSTMVector d_latent = decoder_dense_.weights.transpose() * d_decoder_pre;

  // The encoder dense layer read the last encoder output of the last step.
  const LSTMVector d_encoder_pre = (d_latent.array() * (1.0 - pass.latent.array().square())).matrix();
  gradients.encoder_dense.noalias() += d_encoder_pre * pass.encoder_output.transpose();
  gradients.encoder_dense_bias += d_encoder_pre;
  const Eigen::Index input_steps = pass.input.rows();
  // An empty input left no encoder steps to go back through; the dense gradients above are already
  // added.
  if (input_steps == 0) return;
  d = LSTMMatrix::Zero(input_steps, width);
  // Only the last step fed the dense layer, so the other rows start at zero.
  d.row(input_steps - 1) = (encoder_dense_.weights.transpose() * d_encoder_pre).transpose();
  for (std::size_t k = encoder_.size(); k-- > 0;) d = encoder_[k].Backward(pass.encoder[k], d, gradients.encoder[k]);
}

// Keeps exceptions from reaching the caller, who sees a failed batch as false.
bool LSTMAutoencoder::TrainBatch(const std::vector<LSTMSequence>& batch) {
  std::lock_guard lock(training_mutex_);
  try {
    return TrainBatchLocked(batch);
  } catch (const std::exception& e) {
    VLOG_WARN(CHE_ENGINE, "[LSTM] Training batch failed: {}", e.what());
  } catch (...) {
    VLOG_WARN(CHE_ENGINE, "[LSTM] Training batch failed: unknown exception");
  }
  return false;
}

// The caller must hold training_mutex_. The batch makes one update: gradients are summed over the
// usable sequences, averaged, clipped, checked and then applied. A false return comes before
// ApplyUpdate, so the parameters are unchanged.
bool LSTMAutoencoder::TrainBatchLocked(const std::vector<LSTMSequence>& batch) {
  if (batch.empty() || batch.size() > kMaxBatch) return false;
  LSTMAutoencoderGradients gradients = ZeroGradients();
  double loss_sum = 0;
  int trained = 0;
  for (const auto& sequence : batch) {
    if (sequence.empty()) continue;
    const LSTMTrainingPass pass = ForwardTraining(sequence);
    // One non-finite value would make every parameter NaN for good.
    if (!pass.input.allFinite() || !std::isfinite(pass.error)) continue;
    Backward(pass, gradients);
    loss_sum += pass.error;
    ++trained;
    RecordError(pass.error);
  }
  if (trained == 0) return false;
  // Divides by the sequences used, not the batch size: a batch of 8 with 2 skipped is scaled by
  // 1/6.
  gradients.Scale(1.0 / trained);
  for (auto& g : gradients.encoder) g.Clip(kGradientClip);
  for (auto& g : gradients.decoder) g.Clip(kGradientClip);
  // Finite inputs can still overflow on the way back, so the gradients are checked before a
  // parameter is touched.
  if (!gradients.AllFinite()) {
    VLOG_WARN(CHE_ENGINE, "[LSTM] Training batch skipped: non-finite gradient");
    return false;
  }
  ApplyUpdate(gradients);
  std::lock_guard lock(figures_mutex_);
  last_loss_ = loss_sum / trained;
  return true;
}

// The exclusive lock spans all layers, so a concurrent forward pass cannot read a half-finished
// update.
void LSTMAutoencoder::ApplyUpdate(const LSTMAutoencoderGradients& gradients) {
  std::unique_lock lock(parameters_mutex_);
  try {
    // Called once per update, not per matrix, since Adam's bias correction depends on the step
    // number.
    optimizer_.BeginStep();
    optimizer_.UpdateMatrix("encoder_dense", encoder_dense_.weights, gradients.encoder_dense);
    optimizer_.UpdateVector("encoder_dense_bias", encoder_dense_.bias, gradients.encoder_dense_bias);
    optimizer_.UpdateMatrix("decoder_dense", decoder_dense_.weights, gradients.decoder_dense);
    optimizer_.UpdateVector("decoder_dense_bias", decoder_dense_.bias, gradients.decoder_dense_bias);
    for (std::size_t k = 0; k < decoder_.size(); ++k) {
      optimizer_.UpdateCell(decoder_[k].MutableCell(), gradients.decoder[k], "decoder_layer_" + std::to_string(k));
    }
    for (std::size_t k = 0; k < encoder_.size(); ++k) {
      optimizer_.UpdateCell(encoder_[k].MutableCell(), gradients.encoder[k], "encoder_layer_" + std::to_string(k));
    }
  } catch (const std::exception& e) {
    // Only the creation of moment tables allocates; the update stops there.
    VLOG_WARN(CHE_ENGINE, "[LSTM] Parameter update stopped: {}", e.what());
  }
}

// Capturing by reference is enough, as the source is called only while Train runs.
std::size_t LSTMAutoencoder::Train(const std::vector<LSTMSequence>& sequences) {
  return Train(sequences.size(), [&sequences](std::size_t i) { return sequences[i]; });
}

// Holds training_mutex_ for the whole run and therefore calls TrainBatchLocked; TrainBatch would
// lock it again. Returns the number of batches that trained.
std::size_t LSTMAutoencoder::Train(std::size_t count, const SequenceSource& sequence_at,
                                   const std::function<bool()>& stop) {
  std::lock_guard lock(training_mutex_);
  std::size_t trained_batches = 0;
  try {
    // The lower bound keeps the batch loop advancing when the setting is 0 or negative; the upper
    // keeps batches within what TrainBatchLocked accepts.
    const auto batch_size =
        static_cast<std::size_t>(std::clamp<std::int32_t>(config_.batch_size, 1, static_cast<std::int32_t>(kMaxBatch)));
    const std::size_t limit = std::min(static_cast<std::size_t>(kBatchesPerEpoch) * batch_size, count);
    std::vector<std::size_t> order(count);
    for (std::int32_t epoch = 0; epoch < config_.epochs; ++epoch) {
      // The first `limit` places of a random permutation: batches come from
      // across the whole set, not only its oldest sequences.
      std::iota(order.begin(), order.end(), std::size_t{0});
      // Each place swaps with a random one at or after it, so no sequence is drawn twice in an
      // epoch. Since limit ≤ count, a count of 0 skips the loop before count - 1 could wrap.
      for (std::size_t i = 0; i < limit; ++i) {
        std::uniform_int_distribution<std::size_t> pick(i, count - 1);
        std::swap(order[i], order[pick(shuffle_generator_)]);
      }
      double score_sum = 0;
      std::size_t scored = 0;
      for (std::size_t b = 0; b < limit; b += batch_size) {
        // Asked between batches, so a batch under way is finished first.
        if (stop && stop()) break;
        try {
          std::vector<LSTMSequence> batch;
          // Sequences are fetched batch by batch; the last batch may be short: a limit of 50 with
          // batches of 16 ends with 2.
          for (std::size_t i = b; i < std::min(b + batch_size, limit); ++i) batch.push_back(sequence_at(order[i]));
          if (!TrainBatchLocked(batch)) continue;
          ++trained_batches;
          for (const auto& sequence : batch) {
            if (sequence.empty()) continue;
            // Scored after the update; the mean of these scores replaces the last_loss_ that
            // TrainBatchLocked wrote.
            const double score = ScoreSequence(sequence);
            if (!std::isfinite(score)) continue;
            score_sum += score;
            ++scored;
          }
        } catch (const std::exception& e) {
          // Caught inside the loop, so one failing batch does not end the epoch.
          VLOG_WARN(CHE_ENGINE, "[LSTM] Training batch failed: {}", e.what());
        }
      }
      std::lock_guard figures_lock(figures_mutex_);
      if (scored > 0) last_loss_ = score_sum / static_cast<double>(scored);
      // Added in 64 bits and then capped: 2147483000 + 1000 is stored as 2147483647 instead of
      // overflowing.
      const std::int64_t total = static_cast<std::int64_t>(sequences_trained_) + static_cast<std::int64_t>(count);
      sequences_trained_ =
          static_cast<std::int32_t>(std::min<std::int64_t>(total, std::numeric_limits<std::int32_t>::max()));
    }
    // Computed before locking, so figures_mutex_ is held only for the assignment.
    const double threshold = ComputeAnomalyThreshold();
    std::lock_guard figures_lock(figures_mutex_);
    anomaly_threshold_ = threshold;
  } catch (const std::exception& e) {
    VLOG_WARN(CHE_ENGINE, "[LSTM] Training run ended early: {}", e.what());
  } catch (...) {
    VLOG_WARN(CHE_ENGINE, "[LSTM] Training run ended early: unknown exception");
  }
  return trained_batches;
}

}  // namespace Vantorix::CHE
