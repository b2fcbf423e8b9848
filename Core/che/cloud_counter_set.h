#pragma once
// The engine's cloud counters: what every cloud client reports to (the
// advice client, the exporter's rollups, uploads and connectivity probe),
// kept in memory and added to the che_cloud_stats row.
//
// No lock: every counter and the database handler are atomics, written by
// the reporting threads and read by the status views without waiting. A
// copy (Snapshot) is therefore not one instant's: each figure is current on
// its own. The stored row is written through the handler's own queue.

#include <atomic>
#include <cstdint>

#include "Core/che/engine_records.h"
#include "Core/shared-utils/clock.h"

namespace Vantorix::Database {
class DbOperationsHandler;
}

namespace Vantorix::CHE {

class CloudCounterSet {
 public:
  // The clock must outlive the counters.
  explicit CloudCounterSet(const Clock& clock) : clock_(clock) {}

  // Where the increments are stored; null: in memory only.
  void SetHandler(Database::DbOperationsHandler* handler) { handler_.store(handler); }
  // The stored counts, restored at start (64-bit, as stored). The times of
  // the last success, failure and probe start again at 0.
  void Restore(std::int64_t advice_success, std::int64_t advice_failure, std::int64_t advice_cache_hits,
               std::int64_t advice_total_ms, std::int64_t rollup_flushes, std::int64_t rollup_states,
               std::int64_t rollup_samples);

  // The outcome of one advice request: (true, ms, false) after a reply,
  // (true, 0, true) from the cache, (false, 0, false) on failure. Counts in
  // memory, then adds them to the che_cloud_stats row (errors swallowed).
  void RecordAdviceResult(bool success, int latency_ms, bool cache_hit);
  void RecordConnectivity(bool ok);
  void RecordExportResult(bool ok);
  void RecordRollupFlush(int states, int samples);

  CloudCounters Snapshot() const;

 private:
  const Clock& clock_;
  std::atomic<Database::DbOperationsHandler*> handler_{nullptr};
  std::atomic<std::int64_t> advice_success_{0};
  std::atomic<std::int64_t> advice_failure_{0};
  std::atomic<std::int64_t> advice_cache_hits_{0};
  std::atomic<std::int64_t> advice_total_ms_{0};
  std::atomic<std::int64_t> last_success_ms_{0};
  std::atomic<std::int64_t> last_failure_ms_{0};
  std::atomic<std::int64_t> conn_last_ok_ms_{0};
  std::atomic<std::int64_t> conn_last_err_ms_{0};
  std::atomic<std::int64_t> rollup_flushes_{0};
  std::atomic<std::int64_t> rollup_states_{0};
  std::atomic<std::int64_t> rollup_samples_{0};
};

}  // namespace Vantorix::CHE
