/*
 * Computes a tanh layer's output; weights and bias are each cut to the length they share with
 * their operand, so a mismatch omits terms.
 */
#include "Core/che/lstm_dense_layer.h"

#include <algorithm>

namespace Vantorix::CHE {

LSTMVector LSTMDenseLayer::Apply(const LSTMVector& x) const {
  const Eigen::Index shared = std::min(weights.cols(), x.size());
  LSTMVector out(weights.rows());
  out.noalias() = weights.leftCols(shared) * x.head(shared);
  const Eigen::Index biased = std::min(out.size(), bias.size());
  out.head(biased) += bias.head(biased);
  return out.array().tanh().matrix();
}

}  // namespace Vantorix::CHE
