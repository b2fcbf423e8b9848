#pragma once
// Lasting security verdicts ("SAFE" or "SUSPICIOUS") for executables that the
// heuristics flagged, from checks too slow for the process-list refresh. One
// worker thread works the queue in order; verdicts are cached by path together
// with the identity (device, inode, size, modification time) of the file that
// was examined, and a verdict whose file has changed since is examined again.
//
// Both are bounded: the paths come from every program the machine runs from a
// flagged folder (a build's or a test suite's temporary programs in /tmp), so
// over days they would grow with every program the machine has seen. At most
// max_verdicts verdicts are kept, the least recently asked for dropped first
// (a dropped one costs one more check when its program runs again); at most
// max_queued checks wait, and a path refused by a full queue is queued again
// by a later refresh while its process runs.
//
// Thread safety: Enqueue, IsCached and GetVerdict may be called from any
// thread. Lock order: queue_mutex_ before cache_mutex_. Stop must not be
// called from the worker itself.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <list>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>
#include <unordered_set>

#include "Platform/safe_file.h"

namespace vantorix::hardware {

struct SecurityCheckJob {
  std::uint32_t pid = 0;
  std::string name;
  std::string path;
  std::string reason;
};

struct SecurityCheckSettings {
  // DNS zone of the malware-hash registry; empty turns the lookup off (the
  // digest of every examined file would otherwise leave the machine).
  std::string malware_hash_zone;
  std::chrono::seconds dns_timeout{2};
  // The file-status call behind every identity; empty means
  // platform::StatRegularFile. Tests wrap it to make one file's status hang.
  std::function<std::optional<platform::FileIdentity>(const std::filesystem::path&)> stat_file;
  std::size_t max_verdicts = 1024;
  std::size_t max_queued = 256;
};

class ProcessSecurityChecker {
 public:
  ProcessSecurityChecker();
  explicit ProcessSecurityChecker(SecurityCheckSettings settings);
  ~ProcessSecurityChecker();
  ProcessSecurityChecker(const ProcessSecurityChecker&) = delete;
  ProcessSecurityChecker& operator=(const ProcessSecurityChecker&) = delete;

  void Enqueue(std::uint32_t pid, const std::string& name, const std::string& path, const std::string& reason);
  bool IsCached(const std::string& path);
  std::string GetVerdict(const std::string& path);
  std::size_t CachedVerdictCount();
  void Stop();

 private:
  struct CachedVerdict {
    std::string verdict;
    std::optional<platform::FileIdentity> identity;  // of the file examined; nullopt when unreadable
    std::list<const std::string*>::iterator use;     // its place in verdict_uses_
  };

  void WorkerLoop();
  // Marks the entry as the most recently asked for; caller holds cache_mutex_.
  void TouchLocked(CachedVerdict& entry);
  // Stores a verdict, dropping the least recently asked for past the bound;
  // caller holds cache_mutex_.
  void StoreLocked(const std::string& path, CachedVerdict entry);
  // Whether the cached entry still describes the file now at path.
  bool StillCurrent(const std::string& path, const CachedVerdict& entry) const;
  bool KeepGoing() const { return !stop_requested_.load(); }

  std::thread worker_thread_;
  std::deque<SecurityCheckJob> job_queue_;                        // guarded by queue_mutex_
  std::unordered_map<std::string, CachedVerdict> verdict_cache_;  // guarded by cache_mutex_
  // The cache's keys (stable: map nodes never move), least recently asked for first.
  std::list<const std::string*> verdict_uses_;     // guarded by cache_mutex_
  std::unordered_set<std::string> pending_paths_;  // guarded by queue_mutex_
  std::mutex queue_mutex_;
  std::mutex cache_mutex_;
  std::condition_variable queue_cv_;
  std::atomic<bool> stop_requested_{false};
  std::mutex stop_mutex_;  // serialises Stop callers around the join
  SecurityCheckSettings settings_;
};

}  // namespace vantorix::hardware
