#pragma once
// One LSTM cell: the weights of its four gates and the step arithmetic of the
// forward and backward passes.
//
// Parameters are stacked in gate order (input, forget, output, cell): W is
// 4H × I (applied to the step input), U is 4H × H (applied to the previous
// hidden state), b has 4H values; gate g owns rows [g·H, (g+1)·H). Each
// gate's matrix is therefore a contiguous row-major block, the layout the
// model file writes.
//
// The cell keeps no state between calls: the hidden and cell state of a pass
// and the per-step caches that back-propagation needs belong to the caller
// (LSTMLayer and its LSTMLayerTrace), so an inference pass can never disturb
// a training pass that runs at the same time. All members are const except the
// initialisation and the parameter accessors, which the owner serialises
// against readers.

#include <cstdint>

#include "Core/che/lstm_gradients.h"
#include "Core/che/lstm_types.h"

namespace Vantorix::CHE::V3 {
class ByteReader;
class ByteWriter;
}  // namespace Vantorix::CHE::V3

namespace Vantorix::CHE {

struct LSTMLayerTrace;

class LSTMCell {
 public:
  // Zero-sized parameters shaped for the sizes, then InitializeWeights(seed).
  LSTMCell(Eigen::Index input_size, Eigen::Index hidden_size, std::uint32_t seed);

  Eigen::Index InputSize() const { return W_.cols(); }
  Eigen::Index HiddenSize() const { return U_.cols(); }

  // Normal values with mean 0 and standard deviation sqrt(2 / (H + I)) for the
  // eight matrices (W of every gate, then U of every gate, each row by row),
  // then a hundredth of a draw of the same distribution for each bias, from
  // one mt19937 seeded with `seed`.
  void InitializeWeights(std::uint32_t seed);

  // Runs the cell over `inputs` (T × I, row t = step t) from zero state and
  // returns the hidden states (T × H). With a trace, the trace keeps the
  // inputs, gate activations, cell and hidden states of every step.
  LSTMMatrix Forward(const LSTMMatrix& inputs, LSTMLayerTrace* trace) const;

  // Back-propagates one time step of a traced pass. dh and dc are the loss's
  // gradients with respect to h_t and c_t; writes the gradients of the four
  // gates' pre-activations (4H, gate order) into `gate_deltas` and the
  // gradient with respect to c_{t-1} into `dc_prev`. The gradient for h_{t-1}
  // is Uᵀ·gate_deltas and for the step input Wᵀ·gate_deltas.
  void BackwardStep(const LSTMLayerTrace& trace, Eigen::Index t, const LSTMVector& dh, const LSTMVector& dc,
                    Eigen::Ref<LSTMVector> gate_deltas, LSTMVector& dc_prev) const;

  // One cell block of the model file: H and I as int32, then W of every
  // gate, U of every gate and b of every gate, each row by row.
  void Save(V3::ByteWriter& out) const;
  // Reads a cell block of this cell's shape; false (the cell unchanged) when
  // the stored shape differs, a value is not finite or the bytes run out.
  bool Load(V3::ByteReader& in);
  // The bytes of this cell's block.
  std::uint64_t BlockBytes() const;

  const LSTMMatrix& W() const { return W_; }
  const LSTMMatrix& U() const { return U_; }
  const LSTMVector& b() const { return b_; }
  LSTMMatrix& MutableW() { return W_; }
  LSTMMatrix& MutableU() { return U_; }
  LSTMVector& MutableB() { return b_; }

  auto WOf(LSTMGate gate) { return W_.middleRows(Offset(gate), HiddenSize()); }
  auto WOf(LSTMGate gate) const { return W_.middleRows(Offset(gate), HiddenSize()); }
  auto UOf(LSTMGate gate) { return U_.middleRows(Offset(gate), HiddenSize()); }
  auto UOf(LSTMGate gate) const { return U_.middleRows(Offset(gate), HiddenSize()); }
  auto bOf(LSTMGate gate) { return b_.segment(Offset(gate), HiddenSize()); }
  auto bOf(LSTMGate gate) const { return b_.segment(Offset(gate), HiddenSize()); }

 private:
  Eigen::Index Offset(LSTMGate gate) const { return static_cast<Eigen::Index>(gate) * HiddenSize(); }

  LSTMMatrix W_;
  LSTMMatrix U_;
  LSTMVector b_;
};

}  // namespace Vantorix::CHE
