#pragma once
// What one training-mode pass of an LSTM layer leaves for its backward pass.
// Row t describes time step t: its input x_t, the four gate activations, the
// new cell state c_t and the new hidden state h_t; the previous states of
// step t are row t-1 (zero for t = 0). The trace belongs to the training pass
// that made it, never to the shared model.

#include "Core/che/lstm_types.h"

namespace Vantorix::CHE {

struct LSTMLayerTrace {
  LSTMMatrix inputs;   // T × I
  LSTMMatrix gates;    // T × 4H: i, f, o (sigmoid) and g (tanh)
  LSTMMatrix cells;    // T × H
  LSTMMatrix hidden;   // T × H, before dropout
  LSTMMatrix dropout;  // T × H factors applied to the outputs (0 or 1/(1-p)); empty: none

  Eigen::Index Steps() const { return inputs.rows(); }
};

}  // namespace Vantorix::CHE
