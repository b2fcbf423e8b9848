/*
 * Recovers the dropout masks from a finished training pass and treats the gradients of all dense
 * layers and cells as one unit that can be cleared, scaled and checked.
 */
#include "Core/che/lstm_training_pass.h"

namespace Vantorix::CHE {

// Passing the result to ForwardTraining with the same sequence repeats the pass under the same
// dropout.
LSTMDropoutMasks LSTMTrainingPass::Masks() const {
  LSTMDropoutMasks masks;
  for (const auto& trace : encoder) masks.encoder.push_back(trace.dropout);
  for (const auto& trace : decoder) masks.decoder.push_back(trace.dropout);
  return masks;
}

void LSTMAutoencoderGradients::Zero() {
  encoder_dense.setZero();
  encoder_dense_bias.setZero();
  decoder_dense.setZero();
  decoder_dense_bias.setZero();
  for (auto& g : encoder) g.Zero();
  for (auto& g : decoder) g.Zero();
}

// With 1/n as the factor, gradients summed over n sequences become their mean.
void LSTMAutoencoderGradients::Scale(double factor) {
  encoder_dense *= factor;
  encoder_dense_bias *= factor;
  decoder_dense *= factor;
  decoder_dense_bias *= factor;
  for (auto& g : encoder) g.Scale(factor);
  for (auto& g : decoder) g.Scale(factor);
}

// A single NaN or infinity in a weight or bias gradient is enough for false.
bool LSTMAutoencoderGradients::AllFinite() const {
  const auto cell_finite = [](const LSTMGradients& g) {
    return g.dW.allFinite() && g.dU.allFinite() && g.db.allFinite();
  };
  if (!encoder_dense.allFinite() || !encoder_dense_bias.allFinite() || !decoder_dense.allFinite() ||
      !decoder_dense_bias.allFinite()) {
    return false;
  }
  for (const auto& g : encoder) {
    if (!cell_finite(g)) return false;
  }
  for (const auto& g : decoder) {
    if (!cell_finite(g)) return false;
  }
  return true;
}

}  // namespace Vantorix::CHE
