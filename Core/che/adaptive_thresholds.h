#pragma once
// A warning and a critical threshold for every component type, metric and
// workload state, so that one temperature can be normal while gaming and
// suspicious while idle. The table starts from built-in defaults, takes over
// the rows of che_adaptive_thresholds, accepts shared thresholds from the
// cloud priors and writes its sets back through the database write queue.
//
// Cloud priors are outside input: a figure of 0 or less means "not given"
// and leaves the stored value; a given figure must be finite and at most
// 10^6, and the result must keep warning <= critical; component and metric
// names must be 1 to 256 bytes. A prior that breaks a rule changes nothing
// and is counted (RejectedPriorCount).
//
// Thread safety: every public member may be called from any thread; one
// mutex guards the table. Saves are queued with copies of their set and run
// on the database writer without the mutex; only LoadThresholds reads the
// database on the caller's thread.

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <unordered_map>

#include "Core/che/state_metrics.h"
#include "Core/shared-utils/clock.h"

namespace Vantorix::Database {
class DbOperationsHandler;
}

namespace Vantorix::CHE {

struct ThresholdKey {
  std::string component_type;
  std::string metric_name;
  SystemState state = SystemState::IDLE;

  bool operator==(const ThresholdKey&) const = default;
};

struct ThresholdKeyHash {
  std::size_t operator()(const ThresholdKey& key) const;
};

struct ThresholdSet {
  double warning_threshold = 0.0;
  double critical_threshold = 0.0;
  double mean = 0.0;           // stored with the set, not computed here
  double std_deviation = 0.0;  // likewise, as the two percentiles
  double percentile_95 = 0.0;
  double percentile_99 = 0.0;
  std::int32_t samples = 0;
  std::int32_t false_positives = 0;
  std::int32_t true_positives = 0;
  std::int32_t adjustments = 0;
  Clock::SteadyTime last_adjusted{};  // creation of a default set; zero for a loaded set
  double multiplier = 1.0;            // scales the warning threshold
  bool learning = true;               // samples below the minimum

  double EffectiveWarningThreshold() const { return multiplier * warning_threshold; }
};

struct ThresholdStatistics {
  std::int32_t total = 0;
  std::int32_t learning = 0;
  std::int32_t stable = 0;
  std::int32_t adjustments = 0;
  std::int32_t false_positives = 0;
  std::int32_t true_positives = 0;
  double average_multiplier = 1.0;
  std::unordered_map<std::string, std::int32_t> adjustments_by_component;
};

class AdaptiveThresholdManager {
 public:
  static constexpr std::int32_t kMinimumSamples = 100;
  // The largest threshold a cloud prior may set.
  static constexpr double kMaxPriorFigure = 1e6;

  // The clock must outlive the manager.
  explicit AdaptiveThresholdManager(const Clock& clock = SystemClock());
  // Queues a save of every set while a database handler is set and the write
  // queue runs; once the queue has stopped there is nothing to save to.
  ~AdaptiveThresholdManager();
  AdaptiveThresholdManager(const AdaptiveThresholdManager&) = delete;
  AdaptiveThresholdManager& operator=(const AdaptiveThresholdManager&) = delete;

  // Stores the handler (not owned) and loads the stored rows.
  void Initialize(Database::DbOperationsHandler* handler);
  // Every row of che_adaptive_thresholds over the table, later rows winning;
  // nothing without a handler.
  void LoadThresholds();

  // A copy of the key's set; a key not in the table gets its default set,
  // kept (saved with the next SaveAllThresholds).
  ThresholdSet GetThreshold(const std::string& component_type, const std::string& metric_name, SystemState state);
  ThresholdStatistics GetStatistics() const;
  // Applies a shared prior (see the header note) and queues a save of the
  // result.
  void ApplyCloudPrior(const std::string& component_type, const std::string& metric_name, SystemState state,
                       double warning, double critical, int samples);
  // Queues one write per set; nothing without a handler.
  void SaveAllThresholds();

  // Cloud priors refused for a figure out of range or warning > critical.
  std::int64_t RejectedPriorCount() const { return rejected_priors_.load(); }

  // The built-in set of a key: learning, multiplier 1, last adjusted = now.
  ThresholdSet DefaultSet(const std::string& component_type, const std::string& metric_name, SystemState state) const;
  // One of the eight state names; every other text is IDLE.
  static SystemState StringToState(const std::string& name);
  // The stored name of a state: "IDLE" ... "INFECTED", else "UNKNOWN".
  static const char* StateToString(SystemState state);

 private:
  // Queues one write with copies of the key and set. Callers may hold mutex_.
  void SaveThresholdToDatabase(const ThresholdKey& key, const ThresholdSet& set);

  const Clock& clock_;
  std::atomic<Database::DbOperationsHandler*> db_handler_{nullptr};
  mutable std::mutex mutex_;
  std::unordered_map<ThresholdKey, ThresholdSet, ThresholdKeyHash> thresholds_;  // guarded by mutex_
  std::atomic<std::int64_t> rejected_priors_{0};
};

}  // namespace Vantorix::CHE
