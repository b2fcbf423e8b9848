#pragma once
// Numeric types of the LSTM model. Matrices are row-major, so each row lies
// contiguously in memory in the order the model file writes it.

#include <vector>

#include <Eigen/Core>

namespace Vantorix::CHE {

using LSTMMatrix = Eigen::Matrix<double, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor>;
using LSTMVector = Eigen::VectorXd;

// A sequence as callers hand it over: time steps, each a vector of doubles.
using LSTMSequence = std::vector<std::vector<double>>;

// The sequence as a steps × width matrix: each step's first `width` values,
// zeros where a step is shorter.
LSTMMatrix ToStepMatrix(const LSTMSequence& sequence, Eigen::Index width);

LSTMSequence ToSequence(const LSTMMatrix& steps);

}  // namespace Vantorix::CHE
