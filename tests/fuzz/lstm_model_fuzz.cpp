// The LSTM autoencoder's model file, for a small model (the engine's own is
// 763876 bytes; the layout and every check are the same).
#include "Core/che/lstm_autoencoder.h"
#include "tests/fuzz/fuzz_input.h"
#include "tests/fuzz/model_overlay.h"

namespace {

Vantorix::CHE::LSTMConfig SmallConfig() {
  Vantorix::CHE::LSTMConfig config;
  config.input_size = 3;
  config.hidden_size = 4;
  config.latent_size = 2;
  config.num_layers = 2;
  config.sequence_length = 3;
  return config;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const std::string valid = Vantorix::CHE::LSTMAutoencoder(SmallConfig(), 1).SerializeModel();
  const std::string file = vantorix::fuzz::ModelFileInput(vantorix::fuzz::AsText(data, size), valid);
  Vantorix::CHE::LSTMAutoencoder model(SmallConfig(), 2);
  std::string reason;
  if (model.LoadModelBytes(file, &reason)) {
    // A model that loads must work: one encode and decode of a sequence.
    (void)model.Decode(model.Encode(Vantorix::CHE::LSTMSequence(3, std::vector<double>(3, 0.5))));
  }
  return 0;
}
