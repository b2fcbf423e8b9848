#pragma once
// A dense layer with tanh activation: out[r] = tanh(bias[r] + Σ_k W[r][k]·x[k]),
// k running over the shorter of the row and x.

#include "Core/che/lstm_types.h"

namespace Vantorix::CHE {

struct LSTMDenseLayer {
  LSTMMatrix weights;  // outputs × inputs
  LSTMVector bias;     // outputs

  LSTMDenseLayer() = default;
  LSTMDenseLayer(Eigen::Index outputs, Eigen::Index inputs)
      : weights(LSTMMatrix::Zero(outputs, inputs)), bias(LSTMVector::Zero(outputs)) {}

  LSTMVector Apply(const LSTMVector& x) const;
};

}  // namespace Vantorix::CHE
