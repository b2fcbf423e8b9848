#pragma once
// One value folded into a running mean and spread (Welford's method), for
// every baseline record that keeps mean, m2, count, variance and std_dev
// (the engine's per-metric and contextual baselines). The mean stays exact
// over long runs where a sum of squares would cancel; variance and std_dev
// are the sample's (n - 1) and stay as they were until a second value.
//
// Not thread-safe: the caller holds the lock of the record it folds into.

#include <cmath>
#include <cstdint>

namespace Vantorix::CHE {

template <typename Baseline>
void FoldIntoRunningSpread(Baseline& b, double value) {
  const std::int32_t n = b.count + 1;
  const double delta = value - b.mean;
  b.mean += delta / n;
  b.m2 += (value - b.mean) * delta;
  b.count = n;
  if (n > 1) {
    b.variance = b.m2 / (n - 1);
    b.std_dev = std::sqrt(b.variance);
  }
}

}  // namespace Vantorix::CHE
