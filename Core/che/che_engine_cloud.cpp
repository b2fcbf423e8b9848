// The engine's side of the cloud exchange: the counters and times every cloud
// client reports to (kept in memory and added to the che_cloud_stats row),
// and the per-state known processes the priors deliver.

#include <algorithm>
#include <exception>

#include "Core/che/che_engine.h"
#include "Core/database/db_operations_handler.h"
#include "Core/shared-utils/process_name.h"

namespace Vantorix::CHE {
namespace {

constexpr std::int64_t kTicksPerSecond = 10'000'000;
constexpr std::int64_t kDefaultPriorsTtlSeconds = 3600;

}  // namespace

void CHEEngine::RecordCloudAdviceResult(bool success, int latency_ms, bool cache_hit) {
  (success ? cloud_advice_success_ : cloud_advice_failure_).fetch_add(1);
  if (cache_hit) cloud_advice_cache_hits_.fetch_add(1);
  if (latency_ms > 0) cloud_advice_total_ms_.fetch_add(latency_ms);
  (success ? cloud_last_success_ms_ : cloud_last_failure_ms_).store(clock_.UnixMilliseconds());
  if (Database::DbOperationsHandler* handler = db_handler_.load()) {
    try {
      (void)handler->UpsertCheCloudStatsIncrement(success, latency_ms, cache_hit);
    } catch (...) {
      // The counters in memory are updated; the stored row may lag behind.
    }
  }
}

void CHEEngine::RecordCloudConnectivity(bool ok) {
  (ok ? cloud_conn_last_ok_ms_ : cloud_conn_last_err_ms_).store(clock_.UnixMilliseconds());
}

void CHEEngine::RecordCloudExportResult(bool ok) {
  (ok ? cloud_last_success_ms_ : cloud_last_failure_ms_).store(clock_.UnixMilliseconds());
}

void CHEEngine::RecordRollupFlush(int states, int samples) {
  cloud_rollup_flushes_.fetch_add(1);
  if (states > 0) cloud_rollup_states_.fetch_add(states);
  if (samples > 0) cloud_rollup_samples_.fetch_add(samples);
  if (Database::DbOperationsHandler* handler = db_handler_.load()) {
    try {
      (void)handler->UpsertCheRollupIncrement(states, samples);
    } catch (...) {
    }
  }
}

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
