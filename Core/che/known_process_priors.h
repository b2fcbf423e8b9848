#pragma once
// The cloud's known-process priors: per workload state, the process names
// that are expected there (their findings weigh less in the culprit search),
// and the time the table stops being current.
//
// The table and its expiry are guarded by mutex_ and replaced together;
// readers get copies. Any thread may call any method: the priors threads
// apply and read the expiry, the culprit search reads one state's names.

#include <cstddef>
#include <cstdint>
#include <string>
#include <unordered_map>
#include <unordered_set>

#include "Core/che/state_metrics.h"
#include "Core/shared-utils/clock.h"
#include "Core/shared-utils/thread_annotations.h"

namespace Vantorix::CHE {

class KnownProcessPriors {
 public:
  using Table = std::unordered_map<SystemState, std::unordered_set<std::string>>;

  static constexpr std::size_t kMaxNameBytes = 260;
  static constexpr std::size_t kMaxPerState = 1000;
  static constexpr std::int64_t kMaxTtlSeconds = 7LL * 86400;

  // The clock must outlive the priors.
  explicit KnownProcessPriors(const Clock& clock) : clock_(clock) {}

  // Replaces the whole table with the given states' names (the process-name
  // rule applied; names beyond kMaxNameBytes skipped, at most kMaxPerState
  // per state) and sets the expiry to now + ttl (3600 s when ttl <= 0, at
  // most a week).
  void Apply(int ttl_seconds, const Table& table) VX_EXCLUDES(mutex_);
  Table All() const VX_EXCLUDES(mutex_);
  // The names known for one state; empty for a state without any.
  std::unordered_set<std::string> ForState(SystemState state) const VX_EXCLUDES(mutex_);
  // 100-ns ticks since 1970; 0 until the first priors arrived.
  std::int64_t ValidUntil() const VX_EXCLUDES(mutex_);

 private:
  const Clock& clock_;
  mutable Mutex mutex_;
  Table known_ VX_GUARDED_BY(mutex_);
  std::int64_t valid_until_ VX_GUARDED_BY(mutex_) = 0;
};

}  // namespace Vantorix::CHE
