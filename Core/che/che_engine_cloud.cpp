// The engine's side of the cloud exchange: the counters every cloud client
// reports to (cloud_counter_set.h) and the per-state known processes the
// priors deliver (known_process_priors.h).

#include "Core/che/che_engine.h"

namespace Vantorix::CHE {

void CHEEngine::RecordCloudAdviceResult(bool success, int latency_ms, bool cache_hit) {
  cloud_counters_->RecordAdviceResult(success, latency_ms, cache_hit);
}

void CHEEngine::RecordCloudConnectivity(bool ok) { cloud_counters_->RecordConnectivity(ok); }

void CHEEngine::RecordCloudExportResult(bool ok) { cloud_counters_->RecordExportResult(ok); }

void CHEEngine::RecordRollupFlush(int states, int samples) { cloud_counters_->RecordRollupFlush(states, samples); }

void CHEEngine::ApplyCloudProcessPriors(int ttl_seconds,
                                        const std::unordered_map<SystemState, std::unordered_set<std::string>>& table) {
  priors_.Apply(ttl_seconds, table);
}

std::unordered_map<SystemState, std::unordered_set<std::string>> CHEEngine::KnownProcesses() { return priors_.All(); }

std::int64_t CHEEngine::PriorsValidUntil() { return priors_.ValidUntil(); }

}  // namespace Vantorix::CHE
