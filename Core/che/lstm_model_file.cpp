// lstm_model.dat: the LSTM autoencoder's model file.
//
//   header (76 bytes)  int32 input_size, hidden_size, latent_size, num_layers,
//                      sequence_length, reserved (0); double dropout,
//                      learning_rate; int32 batch_size, epochs; double
//                      anomaly_threshold, error_mean, error_std; int32
//                      sequences_trained
//   encoder dense      uint64 rows, uint64 columns, rows of doubles
//   encoder bias       uint64 count, doubles
//   decoder dense      as the encoder dense layer
//   decoder bias       as the encoder bias
//   encoder cells      uint64 count, one cell block per layer
//   decoder cells      uint64 count, one cell block per layer
//
// The format has no magic number or version, so a damaged or foreign file is
// only recognisable by its shape: the reader accepts nothing but a file of
// exactly this model's shape and length, parses it whole into copies and
// takes them over in one step. A refused file changes nothing; the engine
// then trains afresh and its next save replaces the file.

#include <cmath>
#include <mutex>
#include <optional>
#include <shared_mutex>

#include "Core/che/che_model_files.h"
#include "Core/che/lstm_autoencoder.h"
#include "Core/che/lstm_cell.h"
#include "Core/che_v3/byte_io.h"
#include "Core/shared-utils/logger.h"
#include "Platform/atomic_file.h"
#include "Platform/safe_file.h"

namespace Vantorix::CHE {
namespace {

using V3::ByteReader;
using V3::ByteWriter;

constexpr std::uint64_t kHeaderBytes = 76;
// Settings a file may carry: beyond these a score or a training run would
// take unbounded time or memory.
constexpr std::int32_t kMaxSequenceLength = 1000;
constexpr std::int32_t kMaxEpochs = 100;

std::uint64_t MatrixBytes(const LSTMMatrix& m) {
  return 16 + static_cast<std::uint64_t>(m.rows()) * static_cast<std::uint64_t>(m.cols()) * 8;
}

std::uint64_t VectorBytes(const LSTMVector& v) { return 8 + static_cast<std::uint64_t>(v.size()) * 8; }

void PutValues(ByteWriter& out, const double* values, Eigen::Index count) {
  for (Eigen::Index i = 0; i < count; ++i) out.Put<double>(values[i]);
}

void PutMatrix(ByteWriter& out, const LSTMMatrix& m) {
  out.Put<std::uint64_t>(static_cast<std::uint64_t>(m.rows()));
  out.Put<std::uint64_t>(m.rows() == 0 ? 0 : static_cast<std::uint64_t>(m.cols()));
  PutValues(out, m.data(), m.size());  // row-major: row by row
}

void PutVector(ByteWriter& out, const LSTMVector& v) {
  out.Put<std::uint64_t>(static_cast<std::uint64_t>(v.size()));
  PutValues(out, v.data(), v.size());
}

// Reads count finite doubles into values.
bool GetValues(ByteReader& in, double* values, Eigen::Index count) {
  if (!in.Fits(static_cast<std::uint64_t>(count), 8)) return false;
  for (Eigen::Index i = 0; i < count; ++i) {
    if (!in.Get(values[i]) || !std::isfinite(values[i])) return false;
  }
  return true;
}

// A matrix of exactly m's shape, into m.
bool GetMatrix(ByteReader& in, LSTMMatrix& m) {
  std::uint64_t rows = 0, cols = 0;
  if (!in.Get(rows) || !in.Get(cols)) return false;
  if (rows != static_cast<std::uint64_t>(m.rows()) || cols != static_cast<std::uint64_t>(m.cols())) return false;
  return GetValues(in, m.data(), m.size());
}

bool GetVector(ByteReader& in, LSTMVector& v) {
  std::uint64_t count = 0;
  if (!in.Get(count) || count != static_cast<std::uint64_t>(v.size())) return false;
  return GetValues(in, v.data(), v.size());
}

struct Header {
  LSTMConfig config;
  LSTMTrainingFigures figures;
};

bool GetHeader(ByteReader& in, Header& h) {
  std::int32_t reserved = 0;
  return in.Get(h.config.input_size) && in.Get(h.config.hidden_size) && in.Get(h.config.latent_size) &&
         in.Get(h.config.num_layers) && in.Get(h.config.sequence_length) && in.Get(reserved) &&
         in.Get(h.config.dropout) && in.Get(h.config.learning_rate) && in.Get(h.config.batch_size) &&
         in.Get(h.config.epochs) && in.Get(h.figures.anomaly_threshold) && in.Get(h.figures.error_mean) &&
         in.Get(h.figures.error_std) && in.Get(h.figures.sequences_trained);
}

// Why a header cannot belong to a model built from `built`; empty when it can.
std::string HeaderFault(const Header& h, const LSTMConfig& built) {
  const LSTMConfig& c = h.config;
  if (c.input_size != built.input_size || c.hidden_size != built.hidden_size || c.latent_size != built.latent_size ||
      c.num_layers != built.num_layers) {
    return "its sizes " + std::to_string(c.input_size) + "/" + std::to_string(c.hidden_size) + "/" +
           std::to_string(c.latent_size) + "/" + std::to_string(c.num_layers) + " are not the model's " +
           std::to_string(built.input_size) + "/" + std::to_string(built.hidden_size) + "/" +
           std::to_string(built.latent_size) + "/" + std::to_string(built.num_layers);
  }
  if (c.sequence_length < 1 || c.sequence_length > kMaxSequenceLength) return "implausible sequence length";
  if (c.batch_size < 1 || c.batch_size > static_cast<std::int32_t>(LSTMAutoencoder::kMaxBatch)) {
    return "implausible batch size";
  }
  if (c.epochs < 1 || c.epochs > kMaxEpochs) return "implausible epoch count";
  if (!(c.dropout >= 0.0 && c.dropout < 1.0)) return "implausible dropout";
  if (!(c.learning_rate > 0.0 && c.learning_rate <= 1.0)) return "implausible learning rate";
  const LSTMTrainingFigures& f = h.figures;
  if (!std::isfinite(f.anomaly_threshold) || !std::isfinite(f.error_mean) || !(f.error_std >= 0.0) ||
      !std::isfinite(f.error_std)) {
    return "implausible error figures";
  }
  return {};
}

}  // namespace

void LSTMCell::Save(ByteWriter& out) const {
  out.Put<std::int32_t>(static_cast<std::int32_t>(HiddenSize()));
  out.Put<std::int32_t>(static_cast<std::int32_t>(InputSize()));
  // The stacked gate blocks are the file's W_input ... W_cell, row by row.
  PutValues(out, W_.data(), W_.size());
  PutValues(out, U_.data(), U_.size());
  PutValues(out, b_.data(), b_.size());
}

bool LSTMCell::Load(ByteReader& in) {
  std::int32_t hidden = 0, input = 0;
  if (!in.Get(hidden) || !in.Get(input) || hidden != HiddenSize() || input != InputSize()) return false;
  LSTMMatrix W(W_.rows(), W_.cols());
  LSTMMatrix U(U_.rows(), U_.cols());
  LSTMVector b(b_.size());
  if (!GetValues(in, W.data(), W.size()) || !GetValues(in, U.data(), U.size()) || !GetValues(in, b.data(), b.size())) {
    return false;
  }
  W_ = std::move(W);
  U_ = std::move(U);
  b_ = std::move(b);
  return true;
}

std::uint64_t LSTMCell::BlockBytes() const {
  return 8 + 8 * static_cast<std::uint64_t>(W_.size() + U_.size() + b_.size());
}

LSTMConfig LSTMAutoencoder::Config() const {
  std::shared_lock lock(parameters_mutex_);
  return config_;
}

std::uint64_t LSTMAutoencoder::ModelFileBytes() const {
  std::shared_lock lock(parameters_mutex_);
  return ModelFileBytesLocked();
}

std::uint64_t LSTMAutoencoder::ModelFileBytesLocked() const {
  std::uint64_t bytes = kHeaderBytes;
  bytes += MatrixBytes(encoder_dense_.weights) + VectorBytes(encoder_dense_.bias);
  bytes += MatrixBytes(decoder_dense_.weights) + VectorBytes(decoder_dense_.bias);
  bytes += 16;  // the two layer counts
  for (const auto& layer : encoder_) bytes += layer.Cell().BlockBytes();
  for (const auto& layer : decoder_) bytes += layer.Cell().BlockBytes();
  return bytes;
}

std::string LSTMAutoencoder::SerializeModel() const {
  const LSTMTrainingFigures figures = Figures();
  ByteWriter out;
  std::shared_lock lock(parameters_mutex_);
  out.Bytes().reserve(static_cast<std::size_t>(ModelFileBytesLocked()));
  out.Put<std::int32_t>(config_.input_size);
  out.Put<std::int32_t>(config_.hidden_size);
  out.Put<std::int32_t>(config_.latent_size);
  out.Put<std::int32_t>(config_.num_layers);
  out.Put<std::int32_t>(config_.sequence_length);
  out.Put<std::int32_t>(0);  // reserved
  out.Put<double>(config_.dropout);
  out.Put<double>(config_.learning_rate);
  out.Put<std::int32_t>(config_.batch_size);
  out.Put<std::int32_t>(config_.epochs);
  out.Put<double>(figures.anomaly_threshold);
  out.Put<double>(figures.error_mean);
  out.Put<double>(figures.error_std);
  out.Put<std::int32_t>(figures.sequences_trained);
  PutMatrix(out, encoder_dense_.weights);
  PutVector(out, encoder_dense_.bias);
  PutMatrix(out, decoder_dense_.weights);
  PutVector(out, decoder_dense_.bias);
  out.Put<std::uint64_t>(encoder_.size());
  for (const auto& layer : encoder_) layer.Cell().Save(out);
  out.Put<std::uint64_t>(decoder_.size());
  for (const auto& layer : decoder_) layer.Cell().Save(out);
  return std::move(out.Bytes());
}

bool LSTMAutoencoder::SaveModel(const std::filesystem::path& path) const {
  try {
    const std::string bytes = SerializeModel();
    std::string error;
    if (!vantorix::platform::WriteFileAtomically(path, bytes, &error, kModelFileMode)) {
      VLOG_WARN(CHE_ENGINE, "[LSTM] Cannot write {}: {}", path.string(), error);
      return false;
    }
    return true;
  } catch (const std::exception& e) {
    VLOG_WARN(CHE_ENGINE, "[LSTM] Cannot save the model to {}: {}", path.string(), e.what());
    return false;
  }
}

bool LSTMAutoencoder::LoadModelBytes(std::string_view bytes, std::string* reason) {
  const auto refuse = [reason](std::string why) {
    if (reason) *reason = std::move(why);
    return false;
  };
  const std::uint64_t expected = ModelFileBytes();
  ByteReader in(bytes);
  Header header;
  if (!GetHeader(in, header)) return refuse("shorter than its header");
  if (std::string fault = HeaderFault(header, config_); !fault.empty()) return refuse(std::move(fault));
  if (bytes.size() != expected) {
    return refuse(std::to_string(bytes.size()) + " bytes where the model's file has " + std::to_string(expected));
  }

  // Copies of the parameters, filled from the file; taken over only whole.
  LSTMDenseLayer encoder_dense, decoder_dense;
  std::vector<LSTMCell> encoder_cells, decoder_cells;
  {
    std::shared_lock lock(parameters_mutex_);
    encoder_dense = encoder_dense_;
    decoder_dense = decoder_dense_;
    for (const auto& layer : encoder_) encoder_cells.push_back(layer.Cell());
    for (const auto& layer : decoder_) decoder_cells.push_back(layer.Cell());
  }
  if (!GetMatrix(in, encoder_dense.weights) || !GetVector(in, encoder_dense.bias) ||
      !GetMatrix(in, decoder_dense.weights) || !GetVector(in, decoder_dense.bias)) {
    return refuse("a dense layer's shape or values do not fit");
  }
  std::uint64_t count = 0;
  if (!in.Get(count) || count != encoder_cells.size()) return refuse("another number of encoder layers");
  for (auto& cell : encoder_cells) {
    if (!cell.Load(in)) return refuse("an encoder cell's shape or values do not fit");
  }
  if (!in.Get(count) || count != decoder_cells.size()) return refuse("another number of decoder layers");
  for (auto& cell : decoder_cells) {
    if (!cell.Load(in)) return refuse("a decoder cell's shape or values do not fit");
  }
  if (in.Remaining() != 0) return refuse("bytes after the last cell");

  {
    // Training takes its settings under training_mutex_, inference under the
    // parameters lock: with both held nothing reads a half-loaded model.
    std::lock_guard training(training_mutex_);
    std::unique_lock lock(parameters_mutex_);
    encoder_dense_ = std::move(encoder_dense);
    decoder_dense_ = std::move(decoder_dense);
    for (std::size_t k = 0; k < encoder_.size(); ++k) encoder_[k].MutableCell() = std::move(encoder_cells[k]);
    for (std::size_t k = 0; k < decoder_.size(); ++k) decoder_[k].MutableCell() = std::move(decoder_cells[k]);
    config_.sequence_length = header.config.sequence_length;
    config_.dropout = header.config.dropout;
    config_.learning_rate = header.config.learning_rate;
    config_.batch_size = header.config.batch_size;
    config_.epochs = header.config.epochs;
  }
  LSTMTrainingFigures figures = Figures();
  figures.anomaly_threshold = header.figures.anomaly_threshold;
  figures.error_mean = header.figures.error_mean;
  figures.error_std = header.figures.error_std;
  figures.sequences_trained = header.figures.sequences_trained;
  RestoreFigures(figures);
  return true;
}

bool LSTMAutoencoder::LoadModel(const std::filesystem::path& path) {
  try {
    // One byte over the model's length tells a padded file from a whole one.
    const std::optional<std::string> bytes = vantorix::platform::ReadRegularFileText(path, ModelFileBytes() + 1);
    if (!bytes) {
      if (vantorix::platform::StatRegularFile(path)) {
        VLOG_WARN(CHE_ENGINE, "[LSTM] Model file {} refused: unreadable or longer than the model's {} bytes",
                  path.string(), ModelFileBytes());
      }
      return false;
    }
    std::string reason;
    if (!LoadModelBytes(*bytes, &reason)) {
      VLOG_WARN(CHE_ENGINE, "[LSTM] Model file {} refused: {}", path.string(), reason);
      return false;
    }
    return true;
  } catch (const std::exception& e) {
    VLOG_WARN(CHE_ENGINE, "[LSTM] Cannot load the model from {}: {}", path.string(), e.what());
    return false;
  }
}

}  // namespace Vantorix::CHE
