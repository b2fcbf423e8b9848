/*
 * Draws an LSTM's starting weights, runs a sequence through it step by step, and turns the
 * recorded activations back into gradients one step at a time. Forward carries h and c in locals,
 * so its result depends on the inputs and the current weights alone; given a trace, it stores
 * there the rows that BackwardStep later reads. BackwardStep expects to be called from the last
 * step down to the first, with the dc_prev of one call passed as dc to the next. Both rely on the
 * column order i, f, o, g within a gate row.
 */
#include "Core/che/lstm_cell.h"

#include <algorithm>
#include <cmath>
#include <random>

#include "Core/che/lstm_layer_trace.h"

namespace Vantorix::CHE {

namespace {

// sigmoid(z) = 1 / (exp(-z) + 1); a very negative z gives exp = inf and so 0.
template <typename Derived>
auto Sigmoid(const Eigen::ArrayBase<Derived>& z) {
  return ((-z).exp() + 1.0).inverse();
}

}  // namespace

LSTMCell::LSTMCell(Eigen::Index input_size, Eigen::Index hidden_size, std::uint32_t seed)
    : W_(LSTMMatrix::Zero(4 * hidden_size, input_size)),
      U_(LSTMMatrix::Zero(4 * hidden_size, hidden_size)),
      b_(LSTMVector::Zero(4 * hidden_size)) {
  InitializeWeights(seed);
}

void LSTMCell::InitializeWeights(std::uint32_t seed) {
  std::mt19937 generator(seed);
  // The floor of 1 keeps a cell with both sizes 0 from dividing by zero. With H = 128 and I = 50,
  // sigma is sqrt(2 / 178), about 0.106.
  const double sigma = std::sqrt(2.0 / static_cast<double>(std::max<Eigen::Index>(1, HiddenSize() + InputSize())));
  std::normal_distribution<double> normal(0.0, sigma);
  // Explicit loops: the draw order is part of the initialisation.
  for (Eigen::Index r = 0; r < W_.rows(); ++r) {
    for (Eigen::Index k = 0; k < W_.cols(); ++k) W_(r, k) = normal(generator);
  }
  for (Eigen::Index r = 0; r < U_.rows(); ++r) {
    for (Eigen::Index k = 0; k < U_.cols(); ++k) U_(r, k) = normal(generator);
  }
  for (Eigen::Index r = 0; r < b_.size(); ++r) b_(r) = 0.01 * normal(generator);
}

LSTMMatrix LSTMCell::Forward(const LSTMMatrix& inputs, LSTMLayerTrace* trace) const {
  const Eigen::Index steps = inputs.rows();
  const Eigen::Index width = InputSize();
  const Eigen::Index h_size = HiddenSize();
  if (inputs.cols() != width) {
    // A step of another width reads its first I values, missing ones as 0.
    LSTMMatrix fitted = LSTMMatrix::Zero(steps, width);
    const Eigen::Index shared = std::min(width, inputs.cols());
    fitted.leftCols(shared) = inputs.leftCols(shared);
    // The recursion goes one level deep, since fitted has exactly the cell's width. The trace then
    // holds the fitted inputs, which is the shape the backward pass multiplies its deltas with.
    return Forward(fitted, trace);
  }

  LSTMMatrix hidden(steps, h_size);
  if (trace != nullptr) {
    trace->inputs = inputs;
    trace->gates.resize(steps, 4 * h_size);
    trace->cells.resize(steps, h_size);
  }
  if (steps > 0) {
    // The input part of every step at once; only the recurrent part is per step.
    LSTMMatrix projected(steps, 4 * h_size);
    projected.noalias() = inputs * W_.transpose();
    projected.rowwise() += b_.transpose();

    LSTMVector h = LSTMVector::Zero(h_size);
    LSTMVector c = LSTMVector::Zero(h_size);
    LSTMVector a(4 * h_size);
    for (Eigen::Index t = 0; t < steps; ++t) {
      a.noalias() = U_ * h;  // all four gates read the previous h
      a += projected.row(t).transpose();
      a.head(3 * h_size) = Sigmoid(a.head(3 * h_size).array());
      a.tail(h_size) = a.tail(h_size).array().tanh();
      // i, f, o and g are views into a, not copies, so a must stay unchanged until h has been
      // computed.
      const auto i = a.segment(0, h_size).array();
      const auto f = a.segment(h_size, h_size).array();
      const auto o = a.segment(2 * h_size, h_size).array();
      const auto g = a.segment(3 * h_size, h_size).array();
      // The right side still reads the previous c; each element depends only on the same element,
      // so updating in place is sound. This must come before h, which uses the new c.
      c = (i * g + f * c.array()).matrix();
      h = (c.array().tanh() * o).matrix();
      hidden.row(t) = h.transpose();
      if (trace != nullptr) {
        trace->gates.row(t) = a.transpose();
        trace->cells.row(t) = c.transpose();
      }
    }
  }
  if (trace != nullptr) trace->hidden = hidden;
  return hidden;
}

void LSTMCell::BackwardStep(const LSTMLayerTrace& trace, Eigen::Index t, const LSTMVector& dh, const LSTMVector& dc,
                            Eigen::Ref<LSTMVector> gate_deltas, LSTMVector& dc_prev) const {
  const Eigen::Index h_size = HiddenSize();
  const auto gates = trace.gates.row(t);
  const Eigen::ArrayXd i = gates.segment(0, h_size).transpose().array();
  const Eigen::ArrayXd f = gates.segment(h_size, h_size).transpose().array();
  const Eigen::ArrayXd o = gates.segment(2 * h_size, h_size).transpose().array();
  const Eigen::ArrayXd g = gates.segment(3 * h_size, h_size).transpose().array();
  const Eigen::ArrayXd tanh_c = trace.cells.row(t).transpose().array().tanh();
  const Eigen::ArrayXd c_prev =
      t > 0 ? Eigen::ArrayXd(trace.cells.row(t - 1).transpose().array()) : Eigen::ArrayXd::Zero(h_size);

  // h_t = tanh(c_t)·o and c_t = i·g + f·c_{t-1}
  const Eigen::ArrayXd dc_total = dc.array() + dh.array() * o * (1.0 - tanh_c.square());
  // i·(1 - i) is the sigmoid's slope written in terms of its output, and 1 - g² is that of tanh,
  // so the stored activations suffice and the pre-activations need not be kept.
  gate_deltas.segment(0, h_size) = (dc_total * g * i * (1.0 - i)).matrix();
  gate_deltas.segment(h_size, h_size) = (dc_total * c_prev * f * (1.0 - f)).matrix();
  // The output gate acts on h_t but not on c_t, so it takes dh alone rather than dc_total.
  gate_deltas.segment(2 * h_size, h_size) = (dh.array() * tanh_c * o * (1.0 - o)).matrix();
  gate_deltas.segment(3 * h_size, h_size) = (dc_total * i * (1.0 - g.square())).matrix();
  dc_prev = (dc_total * f).matrix();
}

}  // namespace Vantorix::CHE
