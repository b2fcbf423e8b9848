#pragma once
// Adam with a first- and second-moment table per parameter name.
//
// The step count t advances once per parameter update of the whole model
// (BeginStep), not once per array, so the bias corrections 1 - beta^t follow
// the number of updates. Moments and t live as long as the optimizer; they are
// not part of the model file. Not thread-safe: only the training thread uses it.

#include <map>
#include <string>

#include "Core/che/lstm_cell.h"
#include "Core/che/lstm_gradients.h"
#include "Core/che/lstm_types.h"

namespace Vantorix::CHE {

class AdamOptimizer {
 public:
  static constexpr double kBeta1 = 0.9;
  static constexpr double kBeta2 = 0.999;
  static constexpr double kEpsilon = 1e-8;

  explicit AdamOptimizer(double learning_rate) : learning_rate_(learning_rate) {}

  // Starts the next update; the Update calls that follow use its step count.
  void BeginStep() { ++step_; }
  int StepCount() const { return step_; }
  double LearningRate() const { return learning_rate_; }

  // w -= rate · m̂ / (sqrt(v̂) + epsilon). Nothing changes when w or g is empty
  // or their shapes differ. Moments are created as zeros for a new name, and
  // again when the array's shape changed.
  void UpdateMatrix(const std::string& name, Eigen::Ref<LSTMMatrix> w, const Eigen::Ref<const LSTMMatrix>& g);
  void UpdateVector(const std::string& name, Eigen::Ref<LSTMVector> w, const Eigen::Ref<const LSTMVector>& g);

  // The cell's twelve arrays, gate by gate (input, forget, output, cell):
  // prefix + "_W_<gate>", "_U_<gate>", "_b_<gate>".
  void UpdateCell(LSTMCell& cell, const LSTMGradients& gradients, const std::string& prefix);

 private:
  struct MatrixMoments {
    LSTMMatrix m;
    LSTMMatrix v;
  };
  struct VectorMoments {
    LSTMVector m;
    LSTMVector v;
  };

  double learning_rate_;
  int step_ = 0;
  std::map<std::string, MatrixMoments> matrix_moments_;
  std::map<std::string, VectorMoments> vector_moments_;
};

// "input", "forget", "output" or "cell": the gate's part of an Adam name.
const char* LSTMGateName(LSTMGate gate);

}  // namespace Vantorix::CHE
