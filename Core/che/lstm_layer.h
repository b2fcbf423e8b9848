#pragma once
// One LSTM layer: its cell, its dropout probability and the generator of its
// dropout masks. Every pass starts from zero state.

#include <cstdint>
#include <random>

#include "Core/che/lstm_cell.h"
#include "Core/che/lstm_gradients.h"
#include "Core/che/lstm_layer_trace.h"
#include "Core/che/lstm_types.h"

namespace Vantorix::CHE {

class LSTMLayer {
 public:
  // cell_seed initialises the cell's weights; dropout_seed the mask generator.
  LSTMLayer(Eigen::Index input_size, Eigen::Index hidden_size, double dropout, std::uint32_t cell_seed,
            std::uint32_t dropout_seed);

  Eigen::Index InputSize() const { return cell_.InputSize(); }
  Eigen::Index HiddenSize() const { return cell_.HiddenSize(); }
  double Dropout() const { return dropout_; }

  // Inference: the hidden state of every step (T × H); no dropout.
  LSTMMatrix Forward(const LSTMMatrix& inputs) const { return cell_.Forward(inputs, nullptr); }

  // Training: the layer's outputs, each value multiplied by its factor in
  // `mask` (T × H; an empty mask, or one of another shape, drops nothing).
  // Fills `trace` for Backward.
  LSTMMatrix ForwardTraining(const LSTMMatrix& inputs, const LSTMMatrix& mask, LSTMLayerTrace& trace) const;

  // A dropout mask for `steps` steps from the layer's generator, value by
  // value in row order: a uniform u in [0, 1) with 53 random bits drops the
  // value (factor 0) when dropout > u, else keeps it scaled by 1/(1 - dropout).
  // Empty when the layer has no dropout. Not thread-safe: the owner serialises.
  LSTMMatrix DrawDropoutMask(Eigen::Index steps);

  // Back-propagation through time over a traced pass. d_outputs (T × H) is
  // the loss's gradient with respect to the layer's outputs; the trace's mask
  // is applied, the parameter gradients are added to `gradients`, and the
  // result is the gradient with respect to each step's input (T × I). Rows of
  // d_outputs past the trace's steps are ignored, missing rows count as 0.
  LSTMMatrix Backward(const LSTMLayerTrace& trace, const LSTMMatrix& d_outputs, LSTMGradients& gradients) const;

  const LSTMCell& Cell() const { return cell_; }
  LSTMCell& MutableCell() { return cell_; }

 private:
  LSTMCell cell_;
  double dropout_;
  std::mt19937 dropout_generator_;
};

}  // namespace Vantorix::CHE
