/*
 * Holds the running sum of a cell's gradients, with helpers to shape, clear, add, scale and clamp
 * it. Resize does not clear arrays that already fit, so a new sum needs Zero first.
 */
#include "Core/che/lstm_gradients.h"

namespace Vantorix::CHE {

void LSTMGradients::Resize(Eigen::Index input_size, Eigen::Index hidden_size) {
  if (dW.rows() != 4 * hidden_size || dW.cols() != input_size) dW = LSTMMatrix::Zero(4 * hidden_size, input_size);
  if (dU.rows() != 4 * hidden_size || dU.cols() != hidden_size) dU = LSTMMatrix::Zero(4 * hidden_size, hidden_size);
  if (db.size() != 4 * hidden_size) db = LSTMVector::Zero(4 * hidden_size);
}

void LSTMGradients::Zero() {
  dW.setZero();
  dU.setZero();
  db.setZero();
}

void LSTMGradients::Accumulate(const LSTMGradients& other) {
  if (other.dW.rows() != dW.rows() || other.dW.cols() != dW.cols() || other.dU.rows() != dU.rows() ||
      other.dU.cols() != dU.cols() || other.db.size() != db.size()) {
    return;
  }
  dW += other.dW;
  dU += other.dU;
  db += other.db;
}

void LSTMGradients::Scale(double factor) {
  dW *= factor;
  dU *= factor;
  db *= factor;
}

// Each value is clamped on its own, so the gradient's direction can change: with limit 5, (10, 1)
// becomes (5, 1).
void LSTMGradients::Clip(double limit) {
  dW = dW.cwiseMax(-limit).cwiseMin(limit);
  dU = dU.cwiseMax(-limit).cwiseMin(limit);
  db = db.cwiseMax(-limit).cwiseMin(limit);
}

}  // namespace Vantorix::CHE
