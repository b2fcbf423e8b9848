#pragma once
// The LSTM's training data: the latest normalised feature vectors and the
// training sequences cut from them, each `sequence_length` consecutive
// samples ending at one sample.
//
// The sequences overlap, so they are not stored one by one (10,000 copies of
// 20 × 42 doubles would be about 67 MB): the buffer keeps one ring of the
// latest 10,000 + sequence_length − 1 samples, just enough for every one of
// the latest 10,000 sequences to find all of its samples, and a sequence is
// a window into it. GetSequences copies the ring (about 3.4 MB with the
// engine's configuration), and a training run reads only the windows it uses.
//
// Thread-safe: AddSample (the engine's worker) and GetSequences (the training
// thread) take the buffer's mutex; a LSTMSequenceSet is an independent copy.

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <vector>

#include "Core/che/lstm_types.h"
#include "Core/che/state_metrics.h"

namespace Vantorix::CHE {

// A copy of the buffered sequences: sequence 0 is the oldest.
class LSTMSequenceSet {
 public:
  LSTMSequenceSet() = default;
  std::size_t Count() const { return count_; }
  // Sequence index (0 <= index < Count()), oldest sample first.
  LSTMSequence Sequence(std::size_t index) const;

 private:
  friend class LSTMSequenceBuffer;
  std::vector<double> ring_;  // capacity × width, sample s at row s % capacity
  std::size_t capacity_ = 0;
  std::size_t width_ = 0;
  std::size_t length_ = 0;          // samples per sequence
  std::uint64_t first_sample_ = 0;  // number of the first sample of sequence 0
  std::size_t count_ = 0;
};

class LSTMSequenceBuffer {
 public:
  static constexpr std::size_t kMaxSamples = 10000;
  static constexpr std::size_t kMaxSequences = 10000;
  // More sequences than this make the buffer ready for training.
  static constexpr std::size_t kReadyAbove = 99;

  // sequence_length and input_size below 1 count as 1.
  LSTMSequenceBuffer(std::int32_t sequence_length, std::int32_t input_size);

  // The training feature vector of one record (14 fields, scaled to about
  // [0, 1], clamped to [−1, 1], zeros up to `width`; never shortened).
  static std::vector<double> ExtractFeatures(const StateMetrics& metrics, std::size_t width);
  // The scaling of ExtractFeatures, position by position, applied in place
  // to values already clamped to [−1e9, 1e9].
  static void NormalizeFeatures(std::vector<double>& features);

  // Appends the record's feature vector; from the sequence_length-th sample
  // on, each sample adds the sequence that ends with it. The oldest samples
  // and sequences beyond the caps are dropped.
  void AddSample(const StateMetrics& metrics);
  LSTMSequenceSet GetSequences() const;
  bool IsReady() const;

  std::size_t SampleCount() const;
  std::size_t SequenceCount() const;
  // The ring's own allocation: what the buffer holds once full.
  std::size_t MemoryBytes() const;

 private:
  const std::size_t length_;
  const std::size_t width_;
  const std::size_t capacity_;  // kMaxSequences + length_ − 1 samples

  mutable std::mutex mutex_;  // guards the members below
  std::vector<double> ring_;  // grows to capacity_ × width_
  std::uint64_t added_ = 0;   // samples ever added
};

}  // namespace Vantorix::CHE
