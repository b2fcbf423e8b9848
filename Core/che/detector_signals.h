#pragma once
// The detector signals of one sample and their combination into one
// verdict, and the deviation classifier of single readings.
//
// SignalCombiner::CombineDetectorSignals is a pure function: only signals
// whose deviation is above 3 count; three or more agreeing signals make a
// strong verdict, with two special readings (thermal throttling, a memory
// leak), two a moderate one.
//
// AnomalyDetector::ClassifyDeviation scores a reading against the
// detector's own per-key statistics. Nothing in the engine fills them, so
// every call answers "normal" with score 0; the rules for a filled entry
// are kept so that a caller that does fill it gets the same answer the
// rest of the system expects. Safe from any thread (one mutex).

#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "Core/shared-utils/clock.h"

namespace Vantorix::CHE {

struct DetectorSignal {
  std::string component;  // the sample's component type, "LSTM" or "NeuralNetwork"
  std::string metric;     // the sample's metric name or "anomaly_score"
  double value = 0.0;
  double deviation = 0.0;  // strength; only signals above 3 count
  Clock::SteadyTime time{};
};

struct SignalCombination {
  bool detected = false;
  double confidence = 0.0;
  std::vector<DetectorSignal> contributing;
  std::string description;
  std::string recommendation;
};

class SignalCombiner {
 public:
  static SignalCombination CombineDetectorSignals(const std::vector<DetectorSignal>& signals);
};

struct DeviationResult {
  std::string type = "normal";
  std::string description = "Value within normal range";
  std::vector<std::string> details;
  double score = 0.0;
};

class AnomalyDetector {
 public:
  struct KeyStatistics {
    std::deque<double> recent_values;  // oldest first
    double mean = 0.0;
    double std_dev = 0.0;
  };

  DeviationResult ClassifyDeviation(const std::string& key, double value) const;
  // Tests: the statistics of one key, which nothing in the engine writes.
  void SetStatisticsForTesting(const std::string& key, KeyStatistics statistics);

 private:
  mutable std::mutex mutex_;
  std::unordered_map<std::string, KeyStatistics> statistics_;  // guarded by mutex_
  double sensitivity_ = 1.0;
  double z_threshold_ = 3.0;
};

}  // namespace Vantorix::CHE
