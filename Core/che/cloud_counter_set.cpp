/*
 * Counts advice outcomes and rollup flushes in atomics and passes the same increments to the
 * database handler when one is set. The count in memory comes first, so a failing or absent
 * handler costs only the stored row. Probe and export results stamp a wall-clock time and store
 * nothing. Restore belongs before the first report, and Snapshot copies the figures out.
 */
#include "Core/che/cloud_counter_set.h"

#include "Core/database/db_operations_handler.h"

namespace Vantorix::CHE {

// Plain stores, not additions: whatever was counted in memory before this call is overwritten.
void CloudCounterSet::Restore(std::int64_t advice_success, std::int64_t advice_failure, std::int64_t advice_cache_hits,
                              std::int64_t advice_total_ms, std::int64_t rollup_flushes, std::int64_t rollup_states,
                              std::int64_t rollup_samples) {
  advice_success_ = advice_success;
  advice_failure_ = advice_failure;
  advice_cache_hits_ = advice_cache_hits;
  advice_total_ms_ = advice_total_ms;
  rollup_flushes_ = rollup_flushes;
  rollup_states_ = rollup_states;
  rollup_samples_ = rollup_samples;
}

void CloudCounterSet::RecordAdviceResult(bool success, int latency_ms, bool cache_hit) {
  (success ? advice_success_ : advice_failure_).fetch_add(1);
  if (cache_hit) advice_cache_hits_.fetch_add(1);
  // Zero or negative latencies stay out of the sum, yet the handler below receives latency_ms as
  // passed.
  if (latency_ms > 0) advice_total_ms_.fetch_add(latency_ms);
  (success ? last_success_ms_ : last_failure_ms_).store(clock_.UnixMilliseconds());
  // Loaded once into a local, so a SetHandler(nullptr) meanwhile cannot null the pointer between
  // test and call; the handler itself must outlive the call.
  if (Database::DbOperationsHandler* handler = handler_.load()) {
    try {
      (void)handler->UpsertCheCloudStatsIncrement(success, latency_ms, cache_hit);
    } catch (...) {
      // The counters in memory are updated; the stored row may lag behind.
    }
  }
}

void CloudCounterSet::RecordConnectivity(bool ok) {
  (ok ? conn_last_ok_ms_ : conn_last_err_ms_).store(clock_.UnixMilliseconds());
}

// Shares its two times with RecordAdviceResult: the last success may be an upload's or an advice
// reply's.
void CloudCounterSet::RecordExportResult(bool ok) {
  (ok ? last_success_ms_ : last_failure_ms_).store(clock_.UnixMilliseconds());
}

void CloudCounterSet::RecordRollupFlush(int states, int samples) {
  rollup_flushes_.fetch_add(1);
  if (states > 0) rollup_states_.fetch_add(states);
  if (samples > 0) rollup_samples_.fetch_add(samples);
  if (Database::DbOperationsHandler* handler = handler_.load()) {
    try {
      (void)handler->UpsertCheRollupIncrement(states, samples);
    } catch (...) {
    }
  }
}

CloudCounters CloudCounterSet::Snapshot() const {
  CloudCounters c;
  c.advice_success = advice_success_.load();
  c.advice_failure = advice_failure_.load();
  c.advice_cache_hits = advice_cache_hits_.load();
  c.advice_total_ms = advice_total_ms_.load();
  c.last_success_ms = last_success_ms_.load();
  c.last_failure_ms = last_failure_ms_.load();
  c.conn_last_ok_ms = conn_last_ok_ms_.load();
  c.conn_last_err_ms = conn_last_err_ms_.load();
  c.rollup_flushes = rollup_flushes_.load();
  c.rollup_states = rollup_states_.load();
  c.rollup_samples = rollup_samples_.load();
  return c;
}

}  // namespace Vantorix::CHE
