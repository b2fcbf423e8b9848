#pragma once
// One behavioural signature per process name: running averages of the
// process's processor, memory, disk and network use over its newest 1000
// samples, how many separate executions were seen (a gap of 31 s or more
// starts a new one) and when it was first and last seen. The engine feeds it
// from the per-process analysis, reads copies for its statistics and the
// signature JSON, and has the save manager write it to
// che_behavioral_signatures, from which it loads at start.
//
// Memory is bounded whatever processes a local user starts: a window idle
// for more than an hour is dropped, and at most kMaxSignatures signatures
// are kept (the least recently seen goes first).
//
// Thread safety: every member may be called from any thread; one mutex
// guards both tables. The save's SQL runs later on the database writer, on a
// copy of the signatures.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "Core/shared-utils/clock.h"

namespace Vantorix::Database {
class DbOperationsHandler;
}

namespace Vantorix::CHE {

struct BehavioralSignature {
  std::string process_name;  // the key; 1 to 256 bytes
  std::string process_path;  // from the first sample (or the stored row); later samples leave it
  double avg_cpu_usage = 0.0;
  double avg_memory_mb = 0.0;
  double avg_io_mbps = 0.0;
  double avg_network_mbps = 0.0;
  std::int32_t typical_duration_seconds = 0;  // seconds of the current execution at the last average update
  double trust_score = 0.5;                   // stored value; the collector never changes it
  std::int32_t execution_count = 0;
  std::int32_t anomaly_count = 0;  // stored value; the collector never changes it
  std::int64_t first_seen = 0;     // 100-ns ticks since 1970
  std::int64_t last_seen = 0;      // 100-ns ticks since 1970
};

// One process's recent samples, oldest first; the four lists keep one length.
struct BehaviorWindow {
  std::deque<double> cpu;
  std::deque<double> memory;
  std::deque<double> io;
  std::deque<double> network;
  std::int64_t execution_start = 0;  // 100-ns ticks since 1970
  std::int64_t last_sample = 0;      // 100-ns ticks since 1970; 0 before the first
  bool active = false;
};

class BehavioralSignatureCollector {
 public:
  static constexpr std::size_t kMaxNameLength = 256;
  static constexpr std::size_t kWindowSamples = 1000;
  static constexpr std::size_t kMinSamplesForAverages = 10;
  static constexpr std::size_t kMaxSignatures = 2000;
  static constexpr std::int64_t kExecutionGapTicks = 310'000'000;        // 31 s
  static constexpr std::int64_t kWindowIdleTicks = 3600LL * 10'000'000;  // 1 h
  // The stored row's name and path, cut between UTF-8 characters.
  static constexpr std::size_t kStoredNameBytes = 100;
  static constexpr std::size_t kStoredPathBytes = 200;

  // Empty tables, then the stored signatures (none while the database is
  // closed).
  explicit BehavioralSignatureCollector(const Clock& clock = SystemClock());

  // One sample of a process. A name that is empty or longer than 256 bytes
  // is refused with an ERROR line. Values are clamped (processor 0..100,
  // memory 0..1e6, disk and network 0..1e4; NaN becomes the upper limit).
  void RecordProcessBehavior(const std::string& process_name, const std::string& process_path, double cpu_percent,
                             double memory_mb, double io_mbps, double network_mbps);

  // Copies of every signature, in the table's order.
  std::vector<BehavioralSignature> GetSignatures() const;
  std::size_t SignatureCount() const;
  std::size_t WindowCount() const;

  // Queues one write task that stores every signature in one transaction:
  // per signature a bound UPDATE of its (machine 'local', name, path) row,
  // and an INSERT only when that changed no row. Returns at once.
  void SaveToDatabase(Database::DbOperationsHandler& handler) const;
  // Replaces the signature table with the stored rows of machine 'local',
  // the most recently seen row of each name first (it wins), at most
  // kMaxSignatures names. Nothing while the database is closed.
  void LoadFromDatabase();

 private:
  void UpdateAverages(BehavioralSignature& signature, const BehaviorWindow& window, std::int64_t now) const;
  // Drops windows idle for more than an hour; at most once a minute.
  void DropIdleWindowsLocked(std::int64_t now);
  // Makes room for one more signature by dropping the least recently seen.
  void EvictOldestLocked();

  const Clock& clock_;
  mutable std::mutex mutex_;
  std::unordered_map<std::string, BehavioralSignature> signatures_;  // guarded by mutex_
  std::unordered_map<std::string, BehaviorWindow> windows_;          // guarded by mutex_
  std::int64_t last_idle_sweep_ = 0;                                 // guarded by mutex_; 100-ns ticks
};

}  // namespace Vantorix::CHE
