#pragma once
// The activation functions of the evolving network's neurons, by type:
// 0 sigmoid, 1 tanh, 2 ReLU, 3 leaky ReLU (0.01), 4 ELU, 5 swish, 6 GELU
// (tanh form); every other type is tanh.

#include <cstdint>

namespace Vantorix::CHE::V3 {

double Activate(std::int32_t type, double x);

}  // namespace Vantorix::CHE::V3
