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
// detector's own per-key statistics: its z-score against the key's mean and
// spread, and its change against the average of the key's last five values.
// The engine's running statistics fill the entry of every metric key one
// sample behind (Observe), so a sample is classified against the values
// before it; a key never observed answers "normal" with score 0. Keys the
// engine has no running statistics for (a process's load, a drive's sector
// counts) are fed by RecordValue after their reading was classified, with
// the mean and spread of their own recent values. At most kMaxKeys keys are
// kept, the least recently fed dropped first, as such keys hold process
// names any local user chooses. Safe from any thread (one mutex).

#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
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
    // The newest value, which joins recent_values with the next one.
    std::optional<double> pending;
    std::uint64_t last_fed = 0;  // feed sequence number, for dropping the stalest key
  };

  // The most recent values kept per key.
  static constexpr std::size_t kRecentValues = 100;
  static constexpr std::size_t kMaxKeys = 4096;

  DeviationResult ClassifyDeviation(const std::string& key, double value) const;
  // The key's newest value, with the mean and spread of the values before
  // it; the previous newest value joins the key's recent values.
  void Observe(const std::string& key, double value, double mean_before, double std_before);
  // Adds a finite reading to the key's own recent values (non-finite ones
  // are ignored); mean and spread become theirs.
  void RecordValue(const std::string& key, double value);
  std::size_t KeyCount() const;
  // Tests: the statistics of one key.
  void SetStatisticsForTesting(const std::string& key, KeyStatistics statistics);

 private:
  mutable std::mutex mutex_;
  // The key's entry, made room for when it is new; caller holds mutex_.
  KeyStatistics& EntryLocked(const std::string& key);

  std::unordered_map<std::string, KeyStatistics> statistics_;  // guarded by mutex_
  std::uint64_t feed_sequence_ = 0;                            // guarded by mutex_
  double sensitivity_ = 1.0;
  double z_threshold_ = 3.0;
};

}  // namespace Vantorix::CHE
