#pragma once
// Remembers how the machine behaves over time. The engine hands it its
// current StateMetrics at every state update: the last 3600 records are kept,
// and two kinds of patterns are derived from them: temporal patterns (the
// typical load at an hour of a weekday, at a quarter hour, or of high load at
// any time) and activity patterns (bursts of heavy use with their resource
// signature). Matching patterns are reinforced at every update. Patterns do
// not depend on the workload state; each list stops growing at 1000 and
// nothing is ever removed.
//
// Local hours, weekdays, days and months come from Clock::LocalTime, so they
// follow the machine's time zone (TZ) and its daylight-saving changes.
//
// Thread safety: LearnFromMetrics and UpdatePatterns run on one thread (the
// engine's worker); the getters may be called from any thread. The learning
// lock serialises learning and guards the history; the pattern lock guards
// both lists. Lock order: learning lock, then pattern lock.

#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <unordered_set>
#include <vector>

#include "Core/che/state_metrics.h"
#include "Core/shared-utils/clock.h"

namespace Vantorix::CHE {

// Minimum, maximum, mean ("typical") and population standard deviation of the
// values added; all 0 when empty.
struct RunningStat {
  double min = 0.0;
  double max = 0.0;
  double typical = 0.0;
  double deviation = 0.0;
  std::int32_t count = 0;

  void Add(double value);
};

struct TemporalPattern {
  explicit TemporalPattern(std::int64_t now_ticks = 0) : last_matched(now_ticks), created_at(now_ticks) {}

  std::string pattern_id;
  std::int32_t granularity = 0;
  std::int32_t hour_of_day = -1;  // local 0..23; -1 = any, as the three below
  std::int32_t day_of_week = -1;  // local 0..6, 0 = Sunday
  std::int32_t day_of_month = -1;
  std::int32_t month_of_year = -1;  // 1..12
  RunningStat cpu;
  RunningStat gpu;
  RunningStat memory;
  RunningStat disk;
  RunningStat network;
  std::int32_t occurrence_count = 0;
  double confidence_score = 0.0;
  std::int64_t last_matched = 0;  // 100-ns ticks since 1970
  std::int64_t created_at = 0;    // 100-ns ticks since 1970
  std::string description;
  bool enabled = true;

  // Every time field that is not negative equals the local figure of the time
  // (100-ns ticks since 1970).
  bool MatchesTime(std::int64_t ticks) const;
};

struct ActivityPattern {
  std::string pattern_id;
  std::string activity_name;
  std::vector<double> cpu_signature;  // the three: one value per sample of the latest learning, oldest first
  std::vector<double> memory_signature;
  std::vector<double> disk_signature;
  std::int32_t typical_duration_seconds = 0;  // samples of the latest learning
  double peak_cpu = 0.0;
  double peak_memory = 0.0;
  double peak_disk_io = 0.0;
  double variation_tolerance = 0.2;
  std::int32_t sample_count = 0;  // learnings
  double confidence_score = 0.0;
  std::int64_t first_seen = 0;  // 100-ns ticks since 1970
  std::int64_t last_seen = 0;
  bool user_labeled = false;

  // Replaces the signatures and peaks with the samples' and counts one more
  // learning at the given time; nothing for an empty list.
  void LearnFromSamples(const std::deque<StateMetrics>& samples, std::int64_t now_ticks);
};

class PatternMemory {
 public:
  static constexpr std::size_t kHistorySize = 3600;
  static constexpr std::size_t kMaxPatterns = 1000;
  static constexpr std::size_t kMinSamples = 10;

  // The clock must outlive the memory.
  explicit PatternMemory(const Clock& clock = SystemClock());

  // Records a copy of the sample and, from the 10th on, detects new patterns.
  // The state is accepted for the caller's sake; patterns do not use it.
  void LearnFromMetrics(const StateMetrics& metrics, SystemState state);
  // Reinforces the patterns that match the record at the time (100-ns ticks
  // since 1970).
  void UpdatePatterns(const StateMetrics& metrics, std::int64_t ticks);

  std::vector<TemporalPattern> GetTemporalPatterns() const;
  std::vector<ActivityPattern> GetActivityPatterns() const;
  std::uint32_t GetPatternCount() const;
  std::size_t HistorySize() const;

  // 0 for fewer samples than the signature, else 1 - the mean distance of the
  // newest samples to the signature, raised to 0.8 within the tolerance,
  // never below 0.
  static double ComputeSimilarity(const ActivityPattern& pattern, const std::deque<StateMetrics>& samples);
  // The local hour of a time in 100-ns ticks since 1970.
  static int HourOfDay(std::int64_t ticks);

  // Tests and the benchmark: puts a pattern in place as if it had been
  // learned (nothing when the list is full).
  void AddActivityPatternForTesting(ActivityPattern pattern);

 private:
  // Both under the pattern lock, on the learning thread's history.
  void DetectNewTemporalPattern(const std::deque<StateMetrics>& samples);
  void DetectNewActivityPattern(const std::deque<StateMetrics>& samples);
  // Appends the pattern and logs it; false when the name exists or the list
  // is full. Caller holds pattern_mutex_.
  bool AddTemporal(TemporalPattern pattern);

  const Clock& clock_;
  mutable std::mutex learning_mutex_;
  std::deque<StateMetrics> history_;  // guarded by learning_mutex_, oldest first
  mutable std::mutex pattern_mutex_;
  std::vector<TemporalPattern> temporal_patterns_;  // guarded by pattern_mutex_, creation order
  std::unordered_set<std::string> temporal_ids_;    // guarded by pattern_mutex_
  std::vector<ActivityPattern> activity_patterns_;  // guarded by pattern_mutex_, creation order
};

}  // namespace Vantorix::CHE
