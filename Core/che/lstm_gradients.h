#pragma once
// Gradients of one LSTM cell's parameters, shaped like the cell: the W, U and b
// of the four gates stacked in gate order (input, forget, output, cell), so
// rows [g·H, (g+1)·H) of dW belong to gate g.

#include "Core/che/lstm_types.h"

namespace Vantorix::CHE {

enum class LSTMGate : int { kInput = 0, kForget = 1, kOutput = 2, kCell = 3 };
inline constexpr LSTMGate kLSTMGates[] = {LSTMGate::kInput, LSTMGate::kForget, LSTMGate::kOutput, LSTMGate::kCell};

struct LSTMGradients {
  LSTMMatrix dW;  // 4H × I
  LSTMMatrix dU;  // 4H × H
  LSTMVector db;  // 4H

  LSTMGradients() = default;
  LSTMGradients(Eigen::Index input_size, Eigen::Index hidden_size) { Resize(input_size, hidden_size); }

  Eigen::Index InputSize() const { return dW.cols(); }
  Eigen::Index HiddenSize() const { return dU.cols(); }

  // Gives every array the shape of a cell of these sizes; values are kept when
  // the shape does not change, new arrays are zeros.
  void Resize(Eigen::Index input_size, Eigen::Index hidden_size);
  void Zero();
  // Adds a record of the same shape element by element; a record of another
  // shape is ignored.
  void Accumulate(const LSTMGradients& other);
  void Scale(double factor);
  // Clamps every value to [-limit, limit].
  void Clip(double limit);

  auto dWOf(LSTMGate gate) { return dW.middleRows(Offset(gate), HiddenSize()); }
  auto dWOf(LSTMGate gate) const { return dW.middleRows(Offset(gate), HiddenSize()); }
  auto dUOf(LSTMGate gate) { return dU.middleRows(Offset(gate), HiddenSize()); }
  auto dUOf(LSTMGate gate) const { return dU.middleRows(Offset(gate), HiddenSize()); }
  auto dbOf(LSTMGate gate) { return db.segment(Offset(gate), HiddenSize()); }
  auto dbOf(LSTMGate gate) const { return db.segment(Offset(gate), HiddenSize()); }

 private:
  Eigen::Index Offset(LSTMGate gate) const { return static_cast<Eigen::Index>(gate) * HiddenSize(); }
};

}  // namespace Vantorix::CHE
