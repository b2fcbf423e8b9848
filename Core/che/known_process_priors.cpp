/*
 * Keeps a per-state set of process names with an expiry: Apply filters and normalizes the given
 * names into a new table, then swaps table and expiry under one lock, and the readers copy out
 * under that lock.
 */
#include "Core/che/known_process_priors.h"

#include <algorithm>
#include <utility>

#include "Core/che/state_metrics.h"
#include "Core/shared-utils/process_name.h"

namespace Vantorix::CHE {
namespace {

constexpr std::int64_t kDefaultTtlSeconds = 3600;

}  // namespace

void KnownProcessPriors::Apply(int ttl_seconds, const Table& table) {
  // Built before the lock: readers wait only for the swap.
  Table known;
  for (const auto& [state, names] : table) {
    std::unordered_set<std::string>& set = known[state];
    for (const std::string& name : names) {
      // The cap counts distinct normalized names, as the set drops duplicates. Which names make it
      // past the cap follows the input set's unspecified order.
      if (set.size() >= kMaxPerState) break;
      if (name.empty() || name.size() > kMaxNameBytes) continue;
      set.insert(NormalizeProcessName(name));
    }
  }
  // A ttl of 0 gives 3600 s, 1000000 is cut to 604800.
  const std::int64_t ttl = std::min<std::int64_t>(ttl_seconds > 0 ? ttl_seconds : kDefaultTtlSeconds, kMaxTtlSeconds);
  MutexLock lock(mutex_);
  known_ = std::move(known);
  valid_until_ = WallTicks(clock_) + ttl * kTicksPerSecond;
}

KnownProcessPriors::Table KnownProcessPriors::All() const {
  MutexLock lock(mutex_);
  return known_;
}

std::unordered_set<std::string> KnownProcessPriors::ForState(SystemState state) const {
  MutexLock lock(mutex_);
  const auto it = known_.find(state);
  return it != known_.end() ? it->second : std::unordered_set<std::string>{};
}

std::int64_t KnownProcessPriors::ValidUntil() const {
  MutexLock lock(mutex_);
  return valid_until_;
}

}  // namespace Vantorix::CHE
