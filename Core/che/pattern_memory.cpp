/*
 * Keeps a bounded history of metric samples and learns two kinds of pattern from it: temporal
 * ones, named after a time or a load level, and activity ones, which store the course of a window
 * of samples. LearnFromMetrics appends a sample and, once enough are held, runs both detections;
 * UpdatePatterns feeds a sample into the patterns that fit it. learning_mutex_ guards the history
 * and pattern_mutex_ the patterns. Where both are needed, learning_mutex_ is taken first, and
 * keeping that order prevents a deadlock.
 */
#include "Core/che/pattern_memory.h"

#include <algorithm>
#include <cmath>
#include <ctime>

#include "Core/che/state_metrics.h"
#include "Core/shared-utils/logger.h"

namespace Vantorix::CHE {
namespace {

constexpr double kMaxConfidence = 0.95;
// Looser than the match limit: a window at 0.75 is learned into an existing pattern instead of
// making a new one, but does not count as a sighting in UpdatePatterns.
constexpr double kLearnSimilarity = 0.7;
constexpr double kMatchSimilarity = 0.8;

std::tm LocalOf(std::int64_t ticks) {
  // Floor division, so a time before 1970 still names its own second.
  std::int64_t seconds = ticks / kTicksPerSecond;
  // Integer division rounds toward zero: -1 tick gives second 0 with a remainder of -1, which this
  // corrects to second -1.
  if (ticks % kTicksPerSecond < 0) --seconds;
  return Clock::LocalTime(seconds);
}

// The integer part of a finite value; 0 for NaN and infinities, so a name
// never carries an undefined conversion.
long long Whole(double value) {
  if (!std::isfinite(value)) return 0;
  // The bounds lie inside the range of a 64-bit integer; converting a double beyond that range is
  // undefined.
  return static_cast<long long>(std::clamp(value, -9.0e18, 9.0e18));
}

struct Averages {
  double cpu = 0.0;
  double memory = 0.0;
  double gpu = 0.0;
  double disk = 0.0;
};

// Needs at least one sample, as it divides by their number; both detections return early on short
// histories.
Averages Average(const std::deque<StateMetrics>& samples) {
  Averages a;
  for (const StateMetrics& s : samples) {
    a.cpu += s.cpu_usage;
    a.memory += s.memory_usage;
    a.gpu += s.gpu_usage;
    a.disk += s.disk_io_rate;
  }
  const auto n = static_cast<double>(samples.size());
  a.cpu /= n;
  a.memory /= n;
  a.gpu /= n;
  a.disk /= n;
  return a;
}

}  // namespace

// Updates mean, deviation and extremes from the new value alone, without keeping earlier ones. The
// first value sets them all, so the extremes do not depend on any starting value.
void RunningStat::Add(double x) {
  if (count == 0) {
    min = max = typical = x;
    deviation = 0.0;
    count = 1;
    return;
  }
  const auto n = static_cast<double>(count);
  const double old_mean = typical;
  if (x < min) min = x;
  if (x > max) max = x;
  typical = (old_mean * n + x) / (n + 1);
  // Rebuilds the sum of squares from the old deviation and adds the new value's share, which needs
  // both the old and the new mean. After 2, adding 4 moves the mean to 3 and gives (0 + 2 · 1) / 2
  // = 1, a deviation of 1.
  const double variance = (deviation * deviation * n + (x - old_mean) * (x - typical)) / (n + 1);
  // Rounding can leave a tiny negative variance for equal values.
  deviation = std::sqrt(std::max(variance, 0.0));
  count += 1;
}

// A negative field fits any time; the fields that are set must all fit, in local time.
bool TemporalPattern::MatchesTime(std::int64_t ticks) const {
  const std::tm local = LocalOf(ticks);
  if (hour_of_day >= 0 && hour_of_day != local.tm_hour) return false;
  if (day_of_week >= 0 && day_of_week != local.tm_wday) return false;
  if (day_of_month >= 0 && day_of_month != local.tm_mday) return false;
  // tm_mon counts months from 0, month_of_year from 1.
  if (month_of_year >= 0 && month_of_year != local.tm_mon + 1) return false;
  return true;
}

// The newest window replaces the stored signatures and peaks instead of being averaged into them;
// only sample_count, and the confidence derived from it, builds up. An empty window changes
// nothing.
void ActivityPattern::LearnFromSamples(const std::deque<StateMetrics>& samples, std::int64_t now_ticks) {
  if (samples.empty()) return;
  cpu_signature.clear();
  memory_signature.clear();
  disk_signature.clear();
  cpu_signature.reserve(samples.size());
  memory_signature.reserve(samples.size());
  disk_signature.reserve(samples.size());
  peak_cpu = peak_memory = peak_disk_io = 0.0;
  for (const StateMetrics& s : samples) {
    cpu_signature.push_back(s.cpu_usage);
    memory_signature.push_back(s.memory_usage);
    disk_signature.push_back(s.disk_io_rate);
    peak_cpu = std::max(peak_cpu, s.cpu_usage);
    peak_memory = std::max(peak_memory, s.memory_usage);
    peak_disk_io = std::max(peak_disk_io, s.disk_io_rate);
  }
  sample_count += 1;
  // Counts one second per sample.
  typical_duration_seconds = static_cast<std::int32_t>(std::min<std::size_t>(samples.size(), INT32_MAX));
  // A sample_count of 1 gives 0.35; the cap of 0.95 is reached at 13.
  confidence_score = std::min(0.3 + 0.05 * sample_count, kMaxConfidence);
  last_seen = now_ticks;
}

PatternMemory::PatternMemory(const Clock& clock) : clock_(clock) {}

int PatternMemory::HourOfDay(std::int64_t ticks) { return LocalOf(ticks).tm_hour; }

// Compares the pattern with the newest samples, position by position. Too few samples, or
// signatures of unequal length, give 0, which also keeps the indexing below in range.
double PatternMemory::ComputeSimilarity(const ActivityPattern& pattern, const std::deque<StateMetrics>& samples) {
  const std::size_t n = pattern.cpu_signature.size();
  if (n == 0 || samples.size() < n || pattern.memory_signature.size() != n || pattern.disk_signature.size() != n) {
    return 0.0;
  }
  // With 100 samples and a pattern of 60, the comparison starts at sample 40.
  const std::size_t first = samples.size() - n;
  double total = 0.0;
  for (std::size_t i = 0; i < n; ++i) {
    const StateMetrics& s = samples[first + i];
    // The divisors bring percentages and disk rates to a similar scale. Differences of 10 in
    // memory, 20 in CPU and 50 in disk rate give (0.1 + 0.2 + 0.1) / 3, about 0.13. A disk
    // difference above 500 counts for more than 1, so the similarity can fall below zero before
    // the final check.
    total += (std::fabs(s.memory_usage - pattern.memory_signature[i]) / 100.0 +
              std::fabs(s.cpu_usage - pattern.cpu_signature[i]) / 100.0 +
              std::fabs(s.disk_io_rate - pattern.disk_signature[i]) / 500.0) /
             3.0;
  }
  const double mean = total / static_cast<double>(n);
  double similarity = 1.0 - mean;
  // With a tolerance of 0.4, a mean difference of 0.35 is raised from 0.65 to 0.8. That passes the
  // learning limit but not the match limit, which must be exceeded.
  if (mean <= pattern.variation_tolerance && similarity < 0.8) similarity = 0.8;
  // A NaN figure gives no similarity at all.
  if (!(similarity > 0.0)) return 0.0;
  return similarity;
}

void PatternMemory::LearnFromMetrics(const StateMetrics& metrics, SystemState /*state*/) {
  std::lock_guard learning(learning_mutex_);
  history_.push_back(metrics);
  if (history_.size() > kHistorySize) history_.pop_front();
  if (history_.size() < kMinSamples) return;
  // The history changes only under the learning lock, which is held here, so
  // the detection reads it in place instead of a copy.
  std::lock_guard patterns(pattern_mutex_);
  DetectNewTemporalPattern(history_);
  DetectNewActivityPattern(history_);
}

// The caller must hold pattern_mutex_. The id set and the list change together, so an id is stored
// once.
bool PatternMemory::AddTemporal(TemporalPattern pattern) {
  if (temporal_patterns_.size() >= kMaxPatterns || temporal_ids_.count(pattern.pattern_id) != 0) return false;
  temporal_ids_.insert(pattern.pattern_id);
  // Copied first, because the log line needs it after the pattern has been moved away.
  const std::string description = pattern.description;
  temporal_patterns_.push_back(std::move(pattern));
  VLOG_INFO(CHE_ENGINE, "[PATTERN] NEW: {} (Total: {})", description, temporal_patterns_.size());
  return true;
}

// The caller must hold pattern_mutex_. One call can add up to three patterns: by hour, by high
// load and by quarter hour. Each name is looked up before the samples are folded in, which spares
// that work for known patterns.
void PatternMemory::DetectNewTemporalPattern(const std::deque<StateMetrics>& samples) {
  if (samples.size() < kMinSamples) return;
  const std::int64_t now = WallTicks(clock_);
  const std::tm local = clock_.LocalNow();
  const int hour = local.tm_hour;
  const int weekday = local.tm_wday;
  const int minute = local.tm_min;
  const Averages avg = Average(samples);
  // Rounds down to tens, so small changes in CPU load do not make new patterns: an average of 47
  // gives 40.
  const long long bucket = Whole(avg.cpu / 10.0) * 10;

  const std::string hour_name = "hour_" + std::to_string(hour) + "_cpu_" + std::to_string(bucket);
  if (temporal_ids_.count(hour_name) == 0 && temporal_patterns_.size() < kMaxPatterns) {
    TemporalPattern p(now);
    p.pattern_id = hour_name;
    p.hour_of_day = hour;
    p.day_of_week = weekday;
    for (const StateMetrics& s : samples) {
      p.cpu.Add(s.cpu_usage);
      p.gpu.Add(s.gpu_usage);
      p.memory.Add(s.memory_usage);
      p.disk.Add(s.disk_io_rate);
      p.network.Add(s.network_rate);
    }
    p.occurrence_count = 1;
    p.confidence_score = 0.5;
    p.description = "Hour " + std::to_string(hour) + " CPU~" + std::to_string(bucket) + "%";
    AddTemporal(std::move(p));
  }

  if (avg.cpu > 50 || avg.memory > 70 || avg.gpu > 40) {
    const long long c = Whole(avg.cpu);
    const long long r = Whole(avg.memory);
    // Named by whole percentages: averages of 72.9 and 55.2 give "high_72_55".
    const std::string high_name = "high_" + std::to_string(c) + "_" + std::to_string(r);
    if (temporal_ids_.count(high_name) == 0 && temporal_patterns_.size() < kMaxPatterns) {
      TemporalPattern p(now);
      p.pattern_id = high_name;
      for (const StateMetrics& s : samples) {
        p.cpu.Add(s.cpu_usage);
        p.memory.Add(s.memory_usage);
        p.gpu.Add(s.gpu_usage);
      }
      p.occurrence_count = 1;
      p.confidence_score = 0.6;
      p.description = "HighUsage CPU:" + std::to_string(c) + "% Mem:" + std::to_string(r) + "%";
      AddTemporal(std::move(p));
    }
  }

  // True only during minutes 0, 15, 30 and 45, so a sample must arrive within one of them.
  if (minute % 15 == 0) {
    const std::string quarter_name = "min_" + std::to_string(hour) + "_" + std::to_string(minute);
    if (temporal_ids_.count(quarter_name) == 0 && temporal_patterns_.size() < kMaxPatterns) {
      TemporalPattern p(now);
      p.pattern_id = quarter_name;
      p.hour_of_day = hour;
      for (const StateMetrics& s : samples) {
        p.cpu.Add(s.cpu_usage);
        p.memory.Add(s.memory_usage);
      }
      p.occurrence_count = 1;
      p.confidence_score = 0.4;
      p.description = "15min@" + std::to_string(hour) + ":" + (minute < 10 ? "0" : "") + std::to_string(minute);
      AddTemporal(std::move(p));
    }
  }
}

// The caller must hold pattern_mutex_. A window either refreshes one known pattern or starts a new
// one.
void PatternMemory::DetectNewActivityPattern(const std::deque<StateMetrics>& samples) {
  if (samples.size() < kMinSamples) return;
  const Averages avg = Average(samples);
  // Quiet windows are not worth a pattern. The negated form also turns away averages that are all
  // NaN.
  if (!(avg.cpu > 30 || avg.memory > 50 || avg.disk > 50)) return;
  if (activity_patterns_.size() >= kMaxPatterns) return;
  const std::int64_t now = WallTicks(clock_);
  for (ActivityPattern& pattern : activity_patterns_) {
    // The first pattern that is similar enough learns the window, not the most similar one, and
    // the return keeps the window from feeding a second.
    if (ComputeSimilarity(pattern, samples) > kLearnSimilarity) {
      pattern.LearnFromSamples(samples, now);
      return;
    }
  }
  ActivityPattern pattern;
  // Patterns are only appended here, so the list's size gives the next number, starting at
  // activity_0.
  const std::string number = std::to_string(activity_patterns_.size());
  pattern.pattern_id = "activity_" + number;
  pattern.activity_name = "UnknownActivity_" + number;
  pattern.variation_tolerance = 0.2;
  pattern.first_seen = pattern.last_seen = now;
  pattern.LearnFromSamples(samples, now);
  activity_patterns_.push_back(std::move(pattern));
}

void PatternMemory::UpdatePatterns(const StateMetrics& metrics, std::int64_t ticks) {
  std::lock_guard learning(learning_mutex_);
  std::lock_guard patterns(pattern_mutex_);
  const std::int64_t now = WallTicks(clock_);
  for (TemporalPattern& p : temporal_patterns_) {
    if (!p.MatchesTime(ticks)) continue;
    p.cpu.Add(metrics.cpu_usage);
    p.gpu.Add(metrics.gpu_usage);
    p.memory.Add(metrics.memory_usage);
    p.disk.Add(metrics.disk_io_rate);
    p.network.Add(metrics.network_rate);
    p.occurrence_count += 1;
    // Rises by 0.01 per match, so a pattern that starts at 0.5 needs about 45 matches to reach the
    // cap.
    p.confidence_score = std::min(p.confidence_score + 0.01, kMaxConfidence);
    p.last_matched = now;
  }
  if (history_.size() < kMinSamples) return;
  // The size check above keeps this iterator from reaching before the start of the history.
  const std::deque<StateMetrics> newest(history_.end() - kMinSamples, history_.end());
  for (ActivityPattern& p : activity_patterns_) {
    if (ComputeSimilarity(p, newest) > kMatchSimilarity) p.last_seen = ticks;
  }
}

// Returns a copy made under the lock, so the caller can read it while learning goes on.
std::vector<TemporalPattern> PatternMemory::GetTemporalPatterns() const {
  std::lock_guard lock(pattern_mutex_);
  return temporal_patterns_;
}

std::vector<ActivityPattern> PatternMemory::GetActivityPatterns() const {
  std::lock_guard lock(pattern_mutex_);
  return activity_patterns_;
}

std::uint32_t PatternMemory::GetPatternCount() const {
  std::lock_guard lock(pattern_mutex_);
  return static_cast<std::uint32_t>(temporal_patterns_.size() + activity_patterns_.size());
}

// Takes learning_mutex_, not pattern_mutex_, because that is the one guarding the history.
std::size_t PatternMemory::HistorySize() const {
  std::lock_guard lock(learning_mutex_);
  return history_.size();
}

// Keeps to the same limit as learned patterns; one beyond it is dropped silently.
void PatternMemory::AddActivityPatternForTesting(ActivityPattern pattern) {
  std::lock_guard lock(pattern_mutex_);
  if (activity_patterns_.size() < kMaxPatterns) activity_patterns_.push_back(std::move(pattern));
}

}  // namespace Vantorix::CHE
