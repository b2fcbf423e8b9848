#pragma once
// The LSTM sequence autoencoder of the analysis engine: stacked LSTM encoder
// layers compress a sequence of feature vectors into a latent vector, a dense
// layer on each side joins encoder and decoder, stacked decoder layers rebuild
// a sequence of `sequence_length` steps, and the mean squared difference
// between input and reconstruction (the reconstruction error) tells how
// unusual the input is.
//
// Shapes, with E = hidden_size / num_layers: encoder layer k = 1..L has hidden
// size hidden_size / k; the encoder dense layer maps E to latent_size and the
// decoder dense layer latent_size to E; decoder layer j = L-1..0 has hidden
// size hidden_size / j, the last (j = 0) input_size. The engine's 42, 64, 32,
// 3 layers give 42→64→32→21, 21→32, 32→21, 21→32→64→42.
//
// Training (lstm_training.cpp) is back-propagation through time of the sum of
// squared reconstruction differences, averaged over a batch, with the forward
// pass's dropout masks; cell gradients are clipped to ±5 and Adam updates every
// parameter once per batch.
//
// Thread safety: every public member may be called from any thread.
// Inference (Encode, Decode, ScoreSequence) and the forward and backward steps
// of training read the parameters under a shared lock; a parameter update
// takes it exclusively, so no pass sees half-updated parameters, and the
// per-step caches of training live in the caller's LSTMTrainingPass. The error
// history and the training figures have their own mutex. Training calls
// (TrainBatch, Train) run one at a time. The Mutable accessors are for a
// model that no other thread uses yet (building, loading, tests).

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <random>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "Core/che/adam_optimizer.h"
#include "Core/che/lstm_config.h"
#include "Core/che/lstm_dense_layer.h"
#include "Core/che/lstm_error_history.h"
#include "Core/che/lstm_layer.h"
#include "Core/che/lstm_training_pass.h"
#include "Core/che/lstm_types.h"

namespace Vantorix::CHE {

// The training figures the model file keeps, with the latest training loss.
struct LSTMTrainingFigures {
  double anomaly_threshold = LSTMErrorHistory::kDefaultThreshold;
  double error_mean = 0;
  double error_std = 0;
  double last_loss = 0;
  std::int32_t sequences_trained = 0;
};

class LSTMAutoencoder {
 public:
  static constexpr std::size_t kMaxBatch = 100;        // a larger batch is not trained
  static constexpr std::int32_t kBatchesPerEpoch = 5;  // one training run stays small
  static constexpr double kGradientClip = 5.0;
  static constexpr std::uint32_t kDenseSeed = 42;

  // Sequence `index` (0 <= index < count) of a training set.
  using SequenceSource = std::function<LSTMSequence(std::size_t index)>;

  // Without a seed, the cells' initial weights, the dropout masks and the
  // choice of training sequences come from the system's random device; a seed
  // makes all three reproducible. The dense layers always start from seed 42.
  explicit LSTMAutoencoder(const LSTMConfig& config, std::optional<std::uint32_t> seed = std::nullopt);

  LSTMAutoencoder(const LSTMAutoencoder&) = delete;
  LSTMAutoencoder& operator=(const LSTMAutoencoder&) = delete;

  // The settings as they are now (a loaded file may change the sequence
  // length, dropout, learning rate, batch size and epochs).
  LSTMConfig Config() const;
  // The values per time step of the model's input; fixed at construction.
  Eigen::Index InputWidth() const { return encoder_.front().InputSize(); }
  Eigen::Index EncoderWidth() const { return encoder_dense_.weights.cols(); }

  // Dense layers: normal values (mean 0, standard deviation 0.1) from one
  // mt19937 seeded with 42, row by row, in the order encoder weights, encoder
  // bias, decoder weights, decoder bias; then every cell draws new weights.
  void InitializeWeights();

  // --- inference (no dropout) ---
  // The latent vector of a sequence; empty for an empty sequence.
  std::vector<double> Encode(const LSTMSequence& sequence) const;
  // Always sequence_length steps of input_size values.
  LSTMSequence Decode(const std::vector<double>& latent) const;
  // Over the steps present in both and, within each, the positions present in
  // both; 0 when nothing was compared.
  static double MeanSquaredError(const LSTMSequence& input, const LSTMSequence& rebuilt);
  // Encode, Decode and MeanSquaredError, recording nothing.
  double ReconstructionError(const LSTMSequence& sequence) const;
  // ReconstructionError, then RecordError; returns the error.
  double ScoreSequence(const LSTMSequence& sequence);
  void RecordError(double error);

  // --- training steps, for TrainBatch and for tests ---
  // A training-mode forward pass with dropout masks drawn from the layers'
  // generators, or with the masks given (a mask of the wrong shape drops
  // nothing).
  LSTMTrainingPass ForwardTraining(const LSTMSequence& sequence);
  LSTMTrainingPass ForwardTraining(const LSTMSequence& sequence, const LSTMDropoutMasks& masks) const;
  // Adds the gradients of the pass's loss (the sum of squared differences,
  // pass.error × pass.compared) to `gradients`, shaping it first if needed.
  void Backward(const LSTMTrainingPass& pass, LSTMAutoencoderGradients& gradients) const;
  LSTMAutoencoderGradients ZeroGradients() const;

  // --- training ---
  // One parameter update from up to 100 sequences (a larger batch changes
  // nothing): the mean gradient of the batch, cell gradients clipped to ±5,
  // then Adam. Sequences that are empty or hold a non-finite value are left
  // out. Records each sequence's training error; sets the last loss. False
  // when nothing was updated.
  bool TrainBatch(const std::vector<LSTMSequence>& batch);
  // `epochs` passes; each trains up to five batches of `batch_size` sequences
  // drawn at random from the whole set, scores each trained sequence again
  // without dropout (recording its error), and sets the last loss to the mean
  // of those scores; sequences_trained grows by the size of the set. Last,
  // the anomaly threshold is recomputed. `stop`, asked before every batch,
  // ends the run early (the threshold is still recomputed). Returns the
  // batches that updated the parameters.
  std::size_t Train(const std::vector<LSTMSequence>& sequences);
  std::size_t Train(std::size_t count, const SequenceSource& sequence_at, const std::function<bool()>& stop = {});
  double ComputeAnomalyThreshold() const;

  // --- model file (lstm_model_file.cpp) ---
  // The file: a 76-byte header (the configuration, the anomaly threshold,
  // the error mean and standard deviation, sequences trained), both dense
  // layers and every cell, little-endian binary64. Written whole to a
  // temporary file, synced and renamed over the target (mode 0600 for a new
  // file); false on any error, the old file then untouched.
  bool SaveModel(const std::filesystem::path& path) const;
  // Reads a file written for a model of this shape: the input, hidden and
  // latent sizes and the layer count must be this model's, every stored
  // dimension must match, every value must be finite and the settings sane,
  // and the file exactly ModelFileBytes() long. Everything is parsed before
  // anything changes; then parameters, figures and the stored settings
  // (sequence length, dropout, learning rate, batch size, epochs) are taken
  // over at once. False, with the model unchanged and the reason logged,
  // otherwise.
  bool LoadModel(const std::filesystem::path& path);
  // The file's bytes, and the load from bytes (reason in *reason).
  std::string SerializeModel() const;
  bool LoadModelBytes(std::string_view bytes, std::string* reason);
  // The length of this model's file (763876 for the engine's configuration).
  std::uint64_t ModelFileBytes() const;

  // --- figures ---
  LSTMTrainingFigures Figures() const;
  // From a saved model: threshold, error mean and std, sequences trained.
  void RestoreFigures(const LSTMTrainingFigures& figures);
  double AnomalyThreshold() const;
  std::vector<double> ErrorHistory() const;
  int AdamStepCount() const;

  // --- layers ---
  const std::vector<LSTMLayer>& EncoderLayers() const { return encoder_; }
  const std::vector<LSTMLayer>& DecoderLayers() const { return decoder_; }
  const LSTMDenseLayer& EncoderDense() const { return encoder_dense_; }
  const LSTMDenseLayer& DecoderDense() const { return decoder_dense_; }
  std::vector<LSTMLayer>& MutableEncoderLayers() { return encoder_; }
  std::vector<LSTMLayer>& MutableDecoderLayers() { return decoder_; }
  LSTMDenseLayer& MutableEncoderDense() { return encoder_dense_; }
  LSTMDenseLayer& MutableDecoderDense() { return decoder_dense_; }

 private:
  std::uint32_t NextSeed();
  Eigen::Index DecodedSteps() const;
  // Callers hold parameters_mutex_ (shared at least).
  LSTMVector EncodeSteps(const LSTMMatrix& steps) const;
  LSTMMatrix DecodeLatent(const LSTMVector& latent) const;
  std::uint64_t ModelFileBytesLocked() const;
  // Callers hold training_mutex_.
  bool TrainBatchLocked(const std::vector<LSTMSequence>& batch);
  void ApplyUpdate(const LSTMAutoencoderGradients& gradients);

  // Built shape fixed at construction; the settings a file may change are
  // written under training_mutex_ and parameters_mutex_ (both exclusive), so
  // holding either lets a reader use them.
  LSTMConfig config_;
  std::optional<std::uint32_t> seed_;

  mutable std::shared_mutex parameters_mutex_;  // guards the layers' and dense layers' parameters
  std::vector<LSTMLayer> encoder_;
  std::vector<LSTMLayer> decoder_;
  LSTMDenseLayer encoder_dense_;
  LSTMDenseLayer decoder_dense_;

  std::mutex random_mutex_;  // guards the seed and mask generators
  std::mt19937 seed_generator_;

  mutable std::mutex figures_mutex_;  // guards the figures below
  LSTMErrorHistory history_;
  double anomaly_threshold_ = LSTMErrorHistory::kDefaultThreshold;
  double last_loss_ = 0;
  std::int32_t sequences_trained_ = 0;

  mutable std::mutex training_mutex_;  // one training call at a time; guards the optimizer and the shuffle
  AdamOptimizer optimizer_;
  std::mt19937 shuffle_generator_;
};

}  // namespace Vantorix::CHE
