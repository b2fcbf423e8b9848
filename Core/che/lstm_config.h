#pragma once
// Configuration of the LSTM autoencoder. The record is also the head of the
// model file (bytes 0..47), so its field order and widths are fixed; the four
// bytes after sequence_length are padding here and "reserved" in the file.

#include <cstddef>
#include <cstdint>

namespace Vantorix::CHE {

struct LSTMConfig {
  std::int32_t input_size = 50;       // values per time step
  std::int32_t hidden_size = 128;     // base width of the LSTM layers
  std::int32_t latent_size = 32;      // length of the latent vector
  std::int32_t num_layers = 3;        // LSTM layers in the encoder, and again in the decoder
  std::int32_t sequence_length = 60;  // steps of every decoded sequence
  double dropout = 0.2;               // dropout probability while training
  double learning_rate = 0.001;       // Adam step size
  std::int32_t batch_size = 32;       // sequences per parameter update
  std::int32_t epochs = 1;            // passes of one training run
};

static_assert(offsetof(LSTMConfig, sequence_length) == 16 && offsetof(LSTMConfig, dropout) == 24 &&
                  offsetof(LSTMConfig, learning_rate) == 32 && offsetof(LSTMConfig, batch_size) == 40 &&
                  offsetof(LSTMConfig, epochs) == 44 && sizeof(LSTMConfig) == 48,
              "LSTMConfig is the model file's 48-byte head");

}  // namespace Vantorix::CHE
