/*
 * Turns a neuron's summed input into its output with one stateless switch on the type number; an
 * unknown type falls through to tanh, so it still gives a bounded result.
 */
#include "Core/che_v3/activation.h"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace Vantorix::CHE::V3 {

double Activate(std::int32_t type, double x) {
  switch (type) {
    case 0:
      return 1.0 / (1.0 + std::exp(-x));
    case 2:
      return std::max(x, 0.0);
    case 3:
      return x > 0.0 ? x : 0.01 * x;
    case 4:
      return x > 0.0 ? x : std::exp(x) - 1.0;
    // Dips slightly below 0 for negative x, unlike ReLU.
    case 5:
      return x / (1.0 + std::exp(-x));
    case 6: {
      const double k = std::sqrt(2.0 / std::numbers::pi);
      return 0.5 * x * (1.0 + std::tanh(k * (x + 0.044715 * x * x * x)));
    }
    default:
      return std::tanh(x);
  }
}

}  // namespace Vantorix::CHE::V3
