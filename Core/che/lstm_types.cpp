/*
 * Converts sequences between the callers' nested vectors and the model's row-major matrices, one
 * row per time step.
 */
#include "Core/che/lstm_types.h"

#include <algorithm>

namespace Vantorix::CHE {

LSTMMatrix ToStepMatrix(const LSTMSequence& sequence, Eigen::Index width) {
  LSTMMatrix steps = LSTMMatrix::Zero(static_cast<Eigen::Index>(sequence.size()), width);
  for (std::size_t t = 0; t < sequence.size(); ++t) {
    const auto& step = sequence[t];
    // With a width of 3, a step of 2 values keeps a zero in the third column and a step of 5 loses
    // its last two.
    const Eigen::Index n = std::min(width, static_cast<Eigen::Index>(step.size()));
    const auto row = static_cast<Eigen::Index>(t);
    for (Eigen::Index k = 0; k < n; ++k) steps(row, k) = step[static_cast<std::size_t>(k)];
  }
  return steps;
}

LSTMSequence ToSequence(const LSTMMatrix& steps) {
  LSTMSequence sequence(static_cast<std::size_t>(steps.rows()));
  for (Eigen::Index t = 0; t < steps.rows(); ++t) {
    const auto row = steps.row(t);
    // Copying by pointer range needs the row-major layout, where a row is contiguous.
    sequence[static_cast<std::size_t>(t)].assign(row.data(), row.data() + row.size());
  }
  return sequence;
}

}  // namespace Vantorix::CHE
