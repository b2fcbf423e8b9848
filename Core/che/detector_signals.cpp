/*
 * Judges samples in two independent ways: the combiner counts strong signals without keeping
 * state, while the detector compares a reading with its key's stored history. A key's history
 * grows through Observe, which takes mean and spread from its caller, or through RecordValue,
 * which computes them itself. Both go through EntryLocked, which bounds the number of keys;
 * ClassifyDeviation only reads, so classifying does not keep a key fresh.
 */
#include "Core/che/detector_signals.h"

#include <algorithm>
#include <cmath>
#include <utility>

#include <fmt/format.h>

#include "Core/che/metric_names.h"

namespace Vantorix::CHE {

namespace N = MetricNames;

SignalCombination SignalCombiner::CombineDetectorSignals(const std::vector<DetectorSignal>& signals) {
  SignalCombination verdict;
  if (signals.size() < 2) return verdict;
  for (const DetectorSignal& s : signals) {
    if (s.deviation > 3.0) verdict.contributing.push_back(s);
  }
  const std::size_t k = verdict.contributing.size();
  if (k >= 3) {
    verdict.detected = true;
    verdict.confidence = 0.9;
    verdict.description = "Multiple correlated anomalies detected";
    verdict.recommendation = "Investigate system behavior";
    const auto any = [&](auto&& test) {
      return std::any_of(verdict.contributing.begin(), verdict.contributing.end(), test);
    };
    const bool cpu_load =
        any([](const DetectorSignal& s) { return s.component == N::kCpu && s.metric == N::kUtilizationPercent; });
    const bool heat = any([](const DetectorSignal& s) { return s.metric == N::kTemperature; });
    const bool memory =
        any([](const DetectorSignal& s) { return s.component == N::kMemory && s.metric == N::kUtilizationPercent; });
    // Load with heat is tested first and wins even when memory also contributes. Memory together
    // with processor load but no heat keeps the general text and 0.9.
    if (cpu_load && heat) {
      verdict.description = "Thermal throttling detected";
      verdict.recommendation = "Check cooling system";
      verdict.confidence = 0.95;
    } else if (memory && !cpu_load) {
      verdict.description = "Possible memory leak";
      verdict.recommendation = "Check application memory usage";
      verdict.confidence = 0.85;
    }
  } else if (k == 2) {
    verdict.detected = true;
    verdict.confidence = 0.6;
    verdict.description = "Moderate anomaly detected";
    verdict.recommendation = "Monitor system";
  }
  return verdict;
}

DeviationResult AnomalyDetector::ClassifyDeviation(const std::string& key, double value) const {
  DeviationResult result;
  std::lock_guard lock(mutex_);
  const auto it = statistics_.find(key);
  if (it == statistics_.end()) return result;
  const KeyStatistics& s = it->second;
  // The spread must be above 0 because it is the divisor; a key whose values were all equal skips
  // this test.
  if (s.recent_values.size() >= 10 && s.std_dev > 0.0) {
    const double z = std::fabs(value - s.mean) / s.std_dev;
    if (z > z_threshold_) {
      result.type = "statistical";
      result.description = "Value significantly deviates from baseline";
      // With mean 50, spread 5 and value 70, z is 4 and the score 0.8; from z = 5 on it stays at
      // 1.
      result.score = std::min(z / 5.0 * sensitivity_, 1.0);
      result.details.push_back(fmt::format("Z-score: {:.6f}", z));
      result.details.push_back(fmt::format("Threshold: {:.6f}", z_threshold_));
    }
  }
  if (s.recent_values.size() > 1) {
    const std::size_t n = std::min<std::size_t>(s.recent_values.size(), 5);
    double sum = 0.0;
    for (std::size_t i = s.recent_values.size() - n; i < s.recent_values.size(); ++i) sum += s.recent_values[i];
    const double average = sum / static_cast<double>(n);
    // The small addend keeps the division defined for an average of 0. An average of 40 and a
    // reading of 70 give about 0.75, above the 0.5 limit.
    const double change = std::fabs(value - average) / (std::fabs(average) + 1e-6);
    if (change > 0.5) {
      // Replaces a statistical type and description, but the larger score and the details of both
      // tests remain.
      result.type = "sudden_change";
      result.description = "Sudden change detected";
      result.score = std::max(result.score, change);
      result.details.push_back(fmt::format("Change rate: {:.6f}%", change * 100.0));
    }
  }
  return result;
}

void AnomalyDetector::Observe(const std::string& key, double value, double mean_before, double std_before) {
  std::lock_guard lock(mutex_);
  KeyStatistics& s = EntryLocked(key);
  // After values 1, 2 and 3 the deque holds 1 and 2 while 3 waits, so the newest value is not part
  // of the history it is judged against.
  if (s.pending) {
    s.recent_values.push_back(*s.pending);
    if (s.recent_values.size() > kRecentValues) s.recent_values.pop_front();
  }
  s.pending = value;
  s.mean = mean_before;
  s.std_dev = std_before;
}

AnomalyDetector::KeyStatistics& AnomalyDetector::EntryLocked(const std::string& key) {
  auto it = statistics_.find(key);
  if (it == statistics_.end()) {
    // Room is made before the insertion, so the map does not grow past the limit here; the full
    // scan runs only for a new key when the map is full.
    if (statistics_.size() >= kMaxKeys) {
      const auto stalest = std::min_element(statistics_.begin(), statistics_.end(), [](const auto& a, const auto& b) {
        return a.second.last_fed < b.second.last_fed;
      });
      statistics_.erase(stalest);
    }
    it = statistics_.emplace(key, KeyStatistics{}).first;
  }
  it->second.last_fed = ++feed_sequence_;
  return it->second;
}

void AnomalyDetector::RecordValue(const std::string& key, double value) {
  // One NaN or infinity would spoil the mean and spread for as long as it stayed in the deque.
  if (!std::isfinite(value)) return;
  std::lock_guard lock(mutex_);
  KeyStatistics& s = EntryLocked(key);
  s.recent_values.push_back(value);
  while (s.recent_values.size() > kRecentValues) s.recent_values.pop_front();
  // At least the value just added is present, so n is not 0. A first value gives spread 0, which
  // keeps the z-score test off.
  const double n = static_cast<double>(s.recent_values.size());
  double sum = 0.0;
  for (double v : s.recent_values) sum += v;
  s.mean = sum / n;
  double squares = 0.0;
  for (double v : s.recent_values) squares += (v - s.mean) * (v - s.mean);
  s.std_dev = std::sqrt(squares / n);
}

std::size_t AnomalyDetector::KeyCount() const {
  std::lock_guard lock(mutex_);
  return statistics_.size();
}

void AnomalyDetector::SetStatisticsForTesting(const std::string& key, KeyStatistics statistics) {
  std::lock_guard lock(mutex_);
  statistics_[key] = std::move(statistics);
}

}  // namespace Vantorix::CHE
