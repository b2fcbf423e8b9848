/*
 * Turns workload records into scaled feature rows and serves windows of consecutive rows as
 * training sequences. AddSample scales a record once and writes it over the oldest row when the
 * ring is full; added_ numbers the samples, and both the row and the sequence counts are derived
 * from it. GetSequences copies the ring and its numbering under the lock, so LSTMSequenceSet can
 * cut windows later without locking.
 */
#include "Core/che/lstm_sequence_buffer.h"

#include <algorithm>
#include <cmath>

namespace Vantorix::CHE {
namespace {

constexpr std::size_t kFeatureFields = 14;
constexpr double kValueBound = 1e9;

// With a limit of 120, 60 gives 0.5, 150 gives 1 and negatives give 0. NaN would pass through, so
// ExtractFeatures replaces it first.
double Bounded(double v, double limit) { return std::min(std::max(v, 0.0), limit) / limit; }

// 999 gives log10(1000) / 10 = 0.3, and the largest input, 1e9, gives about 0.9.
double Logarithmic(double v) { return v > 0.0 ? std::log10(v + 1.0) / 10.0 : 0.0; }

}  // namespace

LSTMSequence LSTMSequenceSet::Sequence(std::size_t index) const {
  LSTMSequence sequence;
  if (index >= count_) return sequence;
  sequence.reserve(length_);
  for (std::size_t t = 0; t < length_; ++t) {
    // A window may wrap past the end of the ring: with capacity 10,019, sample 10,018 is in the
    // last row and sample 10,019 in row 0.
    const std::size_t row = static_cast<std::size_t>((first_sample_ + index + t) % capacity_);
    const double* begin = ring_.data() + row * width_;
    sequence.emplace_back(begin, begin + width_);
  }
  return sequence;
}

// capacity_ is computed from length_, so length_ must stay declared before it in the class.
LSTMSequenceBuffer::LSTMSequenceBuffer(std::int32_t sequence_length, std::int32_t input_size)
    : length_(static_cast<std::size_t>(std::max(1, sequence_length))),
      width_(static_cast<std::size_t>(std::max(1, input_size))),
      capacity_(kMaxSequences + length_ - 1) {}

// The scale depends on position alone, so the order of fields in ExtractFeatures and these index
// ranges must change together.
void LSTMSequenceBuffer::NormalizeFeatures(std::vector<double>& f) {
  for (std::size_t k = 0; k < f.size(); ++k) {
    double& v = f[k];
    if (k <= 4) {
      v = Bounded(v, 100.0);  // processor, graphics, memory, disk and network use
    } else if (k <= 6) {
      v = Bounded(v, 120.0);  // temperatures
    } else if (k <= 8) {
      v = Bounded(v, 5000.0);  // fan speed, power
    } else if (k <= 10) {
      v = Bounded(v, 1000.0);  // process count, first system counter
    } else {
      v = Logarithmic(v);  // counters and rates of unknown range; the zero filler stays 0
    }
    v = std::clamp(v, -1.0, 1.0);
  }
}

std::vector<double> LSTMSequenceBuffer::ExtractFeatures(const StateMetrics& m, std::size_t width) {
  std::vector<double> f{m.cpu_usage,
                        m.gpu_usage,
                        m.memory_usage,
                        m.disk_io_rate,
                        m.network_rate,
                        m.cpu_temperature,
                        m.gpu_temperature,
                        m.fan_speed,
                        m.power_watts,
                        static_cast<double>(m.process_count),
                        static_cast<double>(m.aux_count_1),
                        static_cast<double>(m.aux_count_2),
                        m.aux_rate_1,
                        m.aux_rate_2};
  static_assert(kFeatureFields == 14);
  f.resize(std::max(width, f.size()), 0.0);
  // Not a number counts as 0; infinities meet the bound.
  for (double& v : f) v = std::isnan(v) ? 0.0 : std::clamp(v, -kValueBound, kValueBound);
  NormalizeFeatures(f);
  return f;
}

void LSTMSequenceBuffer::AddSample(const StateMetrics& metrics) {
  // Scaled before the lock is taken, so a reader waits only for the copy into the ring.
  const std::vector<double> features = ExtractFeatures(metrics, width_);
  std::lock_guard lock(mutex_);
  const std::size_t row = static_cast<std::size_t>(added_ % capacity_);
  if (ring_.empty()) ring_.reserve(capacity_ * width_);  // once, at its full size
  if (ring_.size() < (row + 1) * width_) ring_.resize((row + 1) * width_);
  // A configuration narrower than the 14 fields keeps the first values.
  std::copy_n(features.begin(), width_, ring_.begin() + static_cast<std::ptrdiff_t>(row * width_));
  ++added_;
}

LSTMSequenceSet LSTMSequenceBuffer::GetSequences() const {
  LSTMSequenceSet set;
  std::lock_guard lock(mutex_);
  // Before the ring first fills, this copy is shorter than capacity × width; count_ admits only
  // windows whose rows were written.
  set.ring_ = ring_;
  set.capacity_ = capacity_;
  set.width_ = width_;
  set.length_ = length_;
  const std::uint64_t formed = added_ >= length_ ? added_ - length_ + 1 : 0;
  // With length 20 and 15,000 samples, 14,981 sequences have formed and 10,000 count, so the first
  // sample is 15,000 − 10,000 − 19 = 4,981.
  set.count_ = static_cast<std::size_t>(std::min<std::uint64_t>(formed, kMaxSequences));
  // The newest sequence ends with sample added_ − 1.
  set.first_sample_ = added_ - set.count_ - (set.count_ > 0 ? length_ - 1 : 0);
  return set;
}

bool LSTMSequenceBuffer::IsReady() const { return SequenceCount() > kReadyAbove; }

std::size_t LSTMSequenceBuffer::SampleCount() const {
  std::lock_guard lock(mutex_);
  // The ring can hold length_ − 1 samples more than this cap reports.
  return static_cast<std::size_t>(std::min<std::uint64_t>(added_, kMaxSamples));
}

std::size_t LSTMSequenceBuffer::SequenceCount() const {
  std::lock_guard lock(mutex_);
  // The test keeps the unsigned subtraction from wrapping. With length 20, 19 samples form no
  // sequence and 119 form 100, the first count that is ready.
  const std::uint64_t formed = added_ >= length_ ? added_ - length_ + 1 : 0;
  return static_cast<std::size_t>(std::min<std::uint64_t>(formed, kMaxSequences));
}

std::size_t LSTMSequenceBuffer::MemoryBytes() const {
  std::lock_guard lock(mutex_);
  return ring_.capacity() * sizeof(double);
}

}  // namespace Vantorix::CHE
