#include "Core/che/baseline_tables.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <deque>
#include <iterator>

#include "Core/che/running_spread.h"

namespace Vantorix::CHE {
namespace {

constexpr std::size_t kRecentValues = 100;
constexpr std::int32_t kLongRunCount = 1000;
constexpr std::int32_t kLongRunPeriod = 10000;
constexpr auto kBaselineIdleLimit = std::chrono::hours(24 * 7);
constexpr std::int32_t kContextMinimum = 30;  // a contextual baseline counts above this

}  // namespace

BaselineTables::Before BaselineTables::Update(const std::string& key, double value, Clock::SteadyTime now) {
  MutexLock lock(mutex_);
  ComponentBaseline& b = metric_statistics_[key];
  const Before before{b.mean, b.std_dev};
  FoldIntoRunningSpread(b, value);
  b.min = std::min(b.min, value);
  b.max = std::max(b.max, value);
  b.recent_values.push_back(value);
  if (b.recent_values.size() > kRecentValues) b.recent_values.pop_front();
  b.updated = now;
  return before;
}

void BaselineTables::ApplyLongRunLimits(const std::string& key) {
  MutexLock lock(mutex_);
  const auto it = metric_statistics_.find(key);
  if (it == metric_statistics_.end()) return;
  ComponentBaseline& b = it->second;
  if (b.count <= kLongRunCount) return;
  if (b.count % kLongRunPeriod == 0) {
    // The baseline starts to forget: it counts as 1000 samples from here. Its
    // spread is kept, so M2 shrinks with the count; the mean stays where it is.
    b.m2 *= static_cast<double>(kLongRunCount - 1) / static_cast<double>(b.count - 1);
    b.count = kLongRunCount;
  }
  // The spread is capped against a positive mean only: twice a mean of 0 or
  // less would make it 0 or negative.
  if (b.mean > 0.0 && b.std_dev > 2.0 * b.mean) b.std_dev = 2.0 * b.mean;
}

void BaselineTables::CleanUp(Clock::SteadyTime now) {
  MutexLock lock(mutex_);
  for (auto it = metric_statistics_.begin(); it != metric_statistics_.end();) {
    ComponentBaseline& b = it->second;
    if (b.recent_values.size() > 1000) b.recent_values.erase(b.recent_values.begin(), b.recent_values.begin() + 500);
    // Streams gone for a week (a process that left the top ten) go; a
    // restored entry starts its week at its first clean-up.
    if (b.updated == Clock::SteadyTime{}) b.updated = now;
    if (now - b.updated > kBaselineIdleLimit) {
      it = metric_statistics_.erase(it);
      continue;
    }
    if (b.std_dev > 5.0 * b.mean || b.std_dev < 0.001) {
      b = ComponentBaseline{};
      b.updated = now;
    }
    ++it;
  }
  for (auto it = contextual_baselines_.begin(); it != contextual_baselines_.end();) {
    if (it->second.updated == Clock::SteadyTime{}) it->second.updated = now;
    it = now - it->second.updated > kBaselineIdleLimit ? contextual_baselines_.erase(it) : std::next(it);
  }
}

ComponentBaseline BaselineTables::UpdateContextual(const std::string& key, double value, Clock::SteadyTime now) {
  MutexLock lock(mutex_);
  ComponentBaseline& b = contextual_baselines_[key];
  FoldIntoRunningSpread(b, value);
  b.updated = now;
  return b;
}

ComponentBaseline BaselineTables::InContext(const std::string& metric_key, const std::string& context) const {
  MutexLock lock(mutex_);
  const auto contextual = contextual_baselines_.find(metric_key + "_" + context);
  if (contextual != contextual_baselines_.end() && contextual->second.count > kContextMinimum) {
    return contextual->second;
  }
  // A lookup inserts nothing: an unknown stream answers a fresh baseline.
  const auto overall = metric_statistics_.find(metric_key);
  return overall == metric_statistics_.end() ? ComponentBaseline{} : overall->second;
}

std::vector<double> BaselineTables::RecentSequence(const std::string& key, std::size_t n) const {
  MutexLock lock(mutex_);
  const auto it = metric_statistics_.find(key);
  if (it == metric_statistics_.end()) return std::vector<double>(n, 0.0);
  const std::deque<double>& recent = it->second.recent_values;
  const std::size_t take = std::min(n, recent.size());
  std::vector<double> sequence(recent.end() - static_cast<std::ptrdiff_t>(take), recent.end());
  sequence.resize(n, it->second.mean);
  return sequence;
}

std::optional<ComponentBaseline> BaselineTables::Metric(const std::string& key) const {
  MutexLock lock(mutex_);
  const auto it = metric_statistics_.find(key);
  if (it == metric_statistics_.end()) return std::nullopt;
  return it->second;
}

std::optional<ComponentBaseline> BaselineTables::Contextual(const std::string& key) const {
  MutexLock lock(mutex_);
  const auto it = contextual_baselines_.find(key);
  if (it == contextual_baselines_.end()) return std::nullopt;
  return it->second;
}

}  // namespace Vantorix::CHE
