// The engine's side of the cloud exchange: the counters every cloud client
// reports to (cloud_counter_set.h) and the per-state known processes the
// priors deliver.

#include <algorithm>
#include <exception>

#include "Core/che/che_engine.h"
#include "Core/shared-utils/process_name.h"

namespace Vantorix::CHE {
namespace {

constexpr std::int64_t kTicksPerSecond = 10'000'000;
constexpr std::int64_t kDefaultPriorsTtlSeconds = 3600;

}  // namespace

void CHEEngine::RecordCloudAdviceResult(bool success, int latency_ms, bool cache_hit) {
  cloud_counters_->RecordAdviceResult(success, latency_ms, cache_hit);
}

void CHEEngine::RecordCloudConnectivity(bool ok) { cloud_counters_->RecordConnectivity(ok); }

void CHEEngine::RecordCloudExportResult(bool ok) { cloud_counters_->RecordExportResult(ok); }

void CHEEngine::RecordRollupFlush(int states, int samples) { cloud_counters_->RecordRollupFlush(states, samples); }

void CHEEngine::ApplyCloudProcessPriors(int ttl_seconds,
                                        const std::unordered_map<SystemState, std::unordered_set<std::string>>& table) {
  // Built before the lock: readers wait only for the swap.
  std::unordered_map<SystemState, std::unordered_set<std::string>> known;
  for (const auto& [state, names] : table) {
    std::unordered_set<std::string>& set = known[state];
    for (const std::string& name : names) {
      if (set.size() >= kMaxKnownProcessesPerState) break;
      if (name.empty() || name.size() > kMaxKnownProcessNameBytes) continue;
      set.insert(NormalizeProcessName(name));
    }
  }
  const std::int64_t ttl =
      std::min<std::int64_t>(ttl_seconds > 0 ? ttl_seconds : kDefaultPriorsTtlSeconds, kMaxPriorsTtlSeconds);
  std::lock_guard lock(priors_mutex_);
  known_processes_by_state_ = std::move(known);
  priors_valid_until_ = WallTicks(clock_) + ttl * kTicksPerSecond;
}

std::unordered_map<SystemState, std::unordered_set<std::string>> CHEEngine::KnownProcesses() {
  std::lock_guard lock(priors_mutex_);
  return known_processes_by_state_;
}

std::int64_t CHEEngine::PriorsValidUntil() {
  std::lock_guard lock(priors_mutex_);
  return priors_valid_until_;
}

}  // namespace Vantorix::CHE
