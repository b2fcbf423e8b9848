/*
 * Applies Adam updates to named weight arrays, keeping two running averages for each name.
 * UpdateCell splits a cell into its arrays and passes them to UpdateMatrix and UpdateVector, which
 * find or create the averages and leave the arithmetic to AdamStep. The arrays of one model update
 * share one step count, so BeginStep has to come before them.
 */
#include "Core/che/adam_optimizer.h"

#include <algorithm>
#include <cmath>

namespace Vantorix::CHE {

namespace {

// Bias corrections 1 - beta^t of the current step; a step count of 0 (no
// BeginStep yet) counts as the first step rather than dividing by zero.
struct Corrections {
  double first;
  double second;
};

Corrections CorrectionsAt(int step) {
  // At step 1 the corrections are 1 - 0.9 = 0.1 and 1 - 0.999 = 0.001; both approach 1 as t grows.
  const double t = static_cast<double>(std::max(step, 1));
  return {1.0 - std::pow(AdamOptimizer::kBeta1, t), 1.0 - std::pow(AdamOptimizer::kBeta2, t)};
}

// One Adam step, element by element, over arrays of one shape.
template <typename W, typename G, typename M>
void AdamStep(W& w, const G& g, M& m, M& v, double rate, Corrections c) {
  constexpr double b1 = AdamOptimizer::kBeta1;
  constexpr double b2 = AdamOptimizer::kBeta2;
  // Both averages must take in the gradient before the weights move. On a first step from zeros, m
  // is 0.1 g and v is 0.001 g²; the corrections turn these into g and g², so each weight moves by
  // about the rate, against the gradient's sign.
  m.array() = (1.0 - b1) * g.array() + b1 * m.array();
  v.array() = (1.0 - b2) * g.array().square() + b2 * v.array();
  w.array() -= (m.array() / c.first) * rate / ((v.array() / c.second).sqrt() + AdamOptimizer::kEpsilon);
}

}  // namespace

const char* LSTMGateName(LSTMGate gate) {
  switch (gate) {
    case LSTMGate::kInput:
      return "input";
    case LSTMGate::kForget:
      return "forget";
    case LSTMGate::kOutput:
      return "output";
    case LSTMGate::kCell:
      return "cell";
  }
  return "";
}

void AdamOptimizer::UpdateMatrix(const std::string& name, Eigen::Ref<LSTMMatrix> w,
                                 const Eigen::Ref<const LSTMMatrix>& g) {
  // Tested before the table lookup, so a refused call leaves no entry behind.
  if (w.size() == 0 || g.size() == 0 || w.rows() != g.rows() || w.cols() != g.cols()) return;
  MatrixMoments& moments = matrix_moments_[name];
  // A new entry starts with empty arrays and so also fails this shape test, which makes one branch
  // serve both new and reshaped arrays.
  if (moments.m.rows() != w.rows() || moments.m.cols() != w.cols()) {
    moments.m = LSTMMatrix::Zero(w.rows(), w.cols());
    moments.v = LSTMMatrix::Zero(w.rows(), w.cols());
  }
  AdamStep(w, g, moments.m, moments.v, learning_rate_, CorrectionsAt(step_));
}

void AdamOptimizer::UpdateVector(const std::string& name, Eigen::Ref<LSTMVector> w,
                                 const Eigen::Ref<const LSTMVector>& g) {
  if (w.size() == 0 || g.size() == 0 || w.size() != g.size()) return;
  VectorMoments& moments = vector_moments_[name];
  if (moments.m.size() != w.size()) {
    moments.m = LSTMVector::Zero(w.size());
    moments.v = LSTMVector::Zero(w.size());
  }
  AdamStep(w, g, moments.m, moments.v, learning_rate_, CorrectionsAt(step_));
}

void AdamOptimizer::UpdateCell(LSTMCell& cell, const LSTMGradients& gradients, const std::string& prefix) {
  // Checked once for the whole cell, so a mismatch cannot leave some gates updated and others not.
  if (gradients.InputSize() != cell.InputSize() || gradients.HiddenSize() != cell.HiddenSize()) return;
  for (const LSTMGate gate : kLSTMGates) {
    const std::string suffix = LSTMGateName(gate);
    UpdateMatrix(prefix + "_W_" + suffix, cell.WOf(gate), gradients.dWOf(gate));
    UpdateMatrix(prefix + "_U_" + suffix, cell.UOf(gate), gradients.dUOf(gate));
    UpdateVector(prefix + "_b_" + suffix, cell.bOf(gate), gradients.dbOf(gate));
  }
}

}  // namespace Vantorix::CHE
