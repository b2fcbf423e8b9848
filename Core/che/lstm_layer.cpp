/*
 * Wraps a cell with dropout for training and back-propagates through a whole sequence. The caller
 * draws a mask with DrawDropoutMask, passes it to ForwardTraining, and hands the resulting trace
 * to Backward. Drawing is kept apart because it advances the generator, whereas the two passes are
 * const and write to the caller's trace and gradients. The weights must not change between the two
 * passes, since Backward combines the trace with the cell's current W and U.
 */
#include "Core/che/lstm_layer.h"

#include <algorithm>
#include <cmath>

#include "Core/shared-utils/logger.h"

namespace Vantorix::CHE {

namespace {

// A trace the layer's own forward pass did not make (another shape, or cut
// short) cannot be back-propagated; returns the first step it cannot serve,
// or -1 when it is complete.
Eigen::Index FirstUnusableStep(const LSTMLayerTrace& trace, Eigen::Index input_size, Eigen::Index hidden_size) {
  if (trace.inputs.cols() != input_size || trace.gates.cols() != 4 * hidden_size || trace.cells.cols() != hidden_size ||
      trace.hidden.cols() != hidden_size) {
    return 0;
  }
  const Eigen::Index complete = std::min({trace.gates.rows(), trace.cells.rows(), trace.hidden.rows()});
  // With 60 input steps but 40 rows of cells, this returns 40, the first row that is missing.
  if (complete < trace.Steps()) return complete;
  if (trace.dropout.size() != 0 && (trace.dropout.rows() != trace.Steps() || trace.dropout.cols() != hidden_size)) {
    return 0;
  }
  return -1;
}

}  // namespace

LSTMLayer::LSTMLayer(Eigen::Index input_size, Eigen::Index hidden_size, double dropout, std::uint32_t cell_seed,
                     std::uint32_t dropout_seed)
    : cell_(input_size, hidden_size, cell_seed),
      // NaN or a negative probability drops nothing; 1 or more drops everything.
      dropout_(std::isfinite(dropout) && dropout > 0 ? std::min(dropout, 1.0) : 0.0),
      dropout_generator_(dropout_seed) {}

LSTMMatrix LSTMLayer::DrawDropoutMask(Eigen::Index steps) {
  if (dropout_ <= 0) return {};
  // A dropout of 0.2 scales kept values by 1.25, which preserves their expected value. At 1.0 the
  // division would be by zero, but each u is below 1 and so nothing is kept.
  const double keep_scale = dropout_ < 1.0 ? 1.0 / (1.0 - dropout_) : 0.0;
  LSTMMatrix mask(steps, HiddenSize());
  for (Eigen::Index t = 0; t < steps; ++t) {
    for (Eigen::Index j = 0; j < mask.cols(); ++j) {
      const double u = std::generate_canonical<double, 53>(dropout_generator_);
      mask(t, j) = dropout_ > u ? 0.0 : keep_scale;
    }
  }
  return mask;
}

LSTMMatrix LSTMLayer::ForwardTraining(const LSTMMatrix& inputs, const LSTMMatrix& mask, LSTMLayerTrace& trace) const {
  LSTMMatrix outputs = cell_.Forward(inputs, &trace);
  if (mask.rows() == outputs.rows() && mask.cols() == outputs.cols() && mask.size() != 0) {
    trace.dropout = mask;
    outputs.array() *= mask.array();
  } else {
    // Clears a mask left by an earlier pass when the trace is reused; Backward would otherwise
    // apply it.
    trace.dropout.resize(0, 0);
  }
  return outputs;
}

LSTMMatrix LSTMLayer::Backward(const LSTMLayerTrace& trace, const LSTMMatrix& d_outputs,
                               LSTMGradients& gradients) const {
  const Eigen::Index i_size = InputSize();
  const Eigen::Index h_size = HiddenSize();
  const Eigen::Index steps = trace.Steps();
  // Sums already in gradients survive when the shape matches, so several sequences can add to one
  // record. The early returns below add nothing to it.
  gradients.Resize(i_size, h_size);
  LSTMMatrix d_inputs = LSTMMatrix::Zero(steps, i_size);
  if (steps == 0) return d_inputs;
  if (const Eigen::Index bad = FirstUnusableStep(trace, i_size, h_size); bad >= 0) {
    VLOG_ERROR(CHE_ENGINE,
               "[LSTM ERROR] Invalid cache at timestep {} - input size: {}, prev_hidden size: {}, prev_cell size: {}",
               bad, trace.inputs.cols(), trace.hidden.cols(), trace.cells.cols());
    return d_inputs;
  }

  // Gradient with respect to h_t before dropout.
  LSTMMatrix d_hidden = LSTMMatrix::Zero(steps, h_size);
  const Eigen::Index given = std::min(steps, d_outputs.rows());
  const Eigen::Index width = std::min(h_size, d_outputs.cols());
  d_hidden.topLeftCorner(given, width) = d_outputs.topLeftCorner(given, width);
  // The mask touches only the gradient arriving from the outputs. The recurrent path used h before
  // dropout, so dh_next is added unmasked in the loop.
  if (trace.dropout.size() != 0) d_hidden.array() *= trace.dropout.array();

  const LSTMCell& cell = cell_;
  LSTMMatrix deltas(steps, 4 * h_size);  // row t: gate pre-activation gradients of step t
  LSTMVector dh_next = LSTMVector::Zero(h_size);
  LSTMVector dc_next = LSTMVector::Zero(h_size);
  LSTMVector dh(h_size);
  LSTMVector dc_prev(h_size);
  LSTMVector delta(4 * h_size);
  // Runs backwards because step t needs the gradients that step t + 1 sends to h_t and c_t; the
  // last step has no successor and starts from zeros.
  for (Eigen::Index t = steps - 1; t >= 0; --t) {
    dh = d_hidden.row(t).transpose() + dh_next;
    cell.BackwardStep(trace, t, dh, dc_next, delta, dc_prev);
    deltas.row(t) = delta.transpose();
    dh_next.noalias() = cell.U().transpose() * delta;
    dc_next = dc_prev;
  }

  gradients.dW.noalias() += deltas.transpose() * trace.inputs;
  // Step t multiplied U by the hidden state of step t - 1, so the rows are paired one apart: with
  // 60 steps, deltas 1..59 meet hidden rows 0..58. Step 0 saw a zero state and contributes
  // nothing.
  if (steps > 1) gradients.dU.noalias() += deltas.bottomRows(steps - 1).transpose() * trace.hidden.topRows(steps - 1);
  gradients.db += deltas.colwise().sum().transpose();
  d_inputs.noalias() = deltas * cell.W();
  return d_inputs;
}

}  // namespace Vantorix::CHE
