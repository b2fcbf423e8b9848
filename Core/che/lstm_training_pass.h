#pragma once
// What one sequence's training-mode forward pass leaves for its backward
// pass, and the gradients of the whole autoencoder. Both belong to the
// training call that made them, never to the shared model: an inference pass
// that runs in between cannot change them.

#include <vector>

#include "Core/che/lstm_gradients.h"
#include "Core/che/lstm_layer_trace.h"
#include "Core/che/lstm_types.h"

namespace Vantorix::CHE {

// Per layer, T × H factors for the layer's outputs (empty: no dropout).
struct LSTMDropoutMasks {
  std::vector<LSTMMatrix> encoder;
  std::vector<LSTMMatrix> decoder;
};

struct LSTMTrainingPass {
  LSTMMatrix input;                  // T × input_size, the sequence as the model read it
  std::vector<Eigen::Index> widths;  // values of each step that the error compares
  std::vector<LSTMLayerTrace> encoder;
  LSTMVector encoder_output;  // the last encoder output of the last step: the encoder dense input
  LSTMVector latent;          // the encoder dense output
  LSTMVector decoder_seed;    // the decoder dense output, the input of every decoder step
  std::vector<LSTMLayerTrace> decoder;
  LSTMMatrix output;          // sequence_length × input_size, the reconstruction
  double error = 0;           // mean squared error over the compared values
  Eigen::Index compared = 0;  // number of compared values

  LSTMDropoutMasks Masks() const;
};

// Gradients of the sum of squared reconstruction differences (the training
// loss of one sequence, error × compared) for every parameter.
struct LSTMAutoencoderGradients {
  LSTMMatrix encoder_dense;
  LSTMVector encoder_dense_bias;
  LSTMMatrix decoder_dense;
  LSTMVector decoder_dense_bias;
  std::vector<LSTMGradients> encoder;  // one per encoder layer's cell
  std::vector<LSTMGradients> decoder;  // one per decoder layer's cell

  void Zero();
  void Scale(double factor);
  bool AllFinite() const;
};

}  // namespace Vantorix::CHE
