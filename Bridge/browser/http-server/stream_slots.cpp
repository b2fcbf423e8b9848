/*
 * Keeps the held places in a map keyed by a rising id, so the first entry is the oldest. Reserve
 * inserts a holder without a close callback, Attach adds one by id, and Release erases the entry.
 * Ids are not handed out twice, so a late Attach or Release for a taken place finds nothing.
 */
#include "Bridge/browser/http-server/stream_slots.h"

#include <algorithm>
#include <unordered_map>
#include <utility>

namespace vantorix::service {

std::optional<StreamSlots::Grant> StreamSlots::Reserve(Account account) {
  std::lock_guard lock(mutex_);
  Grant grant;
  if (held_.size() >= capacity_) {
    if (held_.empty()) return std::nullopt;  // no places at all
    std::unordered_map<Account, std::size_t> counts;
    for (const auto& [id, holder] : held_) ++counts[holder.account];
    std::size_t most = 0;
    for (const auto& [holder_account, count] : counts) most = std::max(most, count);
    // A tie is refused too: at holdings of 3 and 2, the account with 2 gains a place, while at 2
    // and 2 neither does.
    if (counts[account] >= most) return std::nullopt;
    // The oldest place of the accounts that hold the most.
    const auto taken = std::find_if(held_.begin(), held_.end(),
                                    [&](const auto& entry) { return counts[entry.second.account] == most; });
    // Moved out before the erase destroys it, so the caller can run it once this mutex is free.
    grant.close_taken = std::move(taken->second.close);
    held_.erase(taken);
  }
  grant.id = next_id_++;
  held_.emplace(grant.id, Holder{account, {}});
  return grant;
}

bool StreamSlots::Attach(std::uint64_t id, std::function<void()> close) {
  std::lock_guard lock(mutex_);
  const auto it = held_.find(id);
  if (it == held_.end()) return false;
  it->second.close = std::move(close);
  return true;
}

void StreamSlots::Release(std::uint64_t id) {
  std::lock_guard lock(mutex_);
  held_.erase(id);
}

std::size_t StreamSlots::Held() const {
  std::lock_guard lock(mutex_);
  return held_.size();
}

std::size_t StreamSlots::HeldBy(Account account) const {
  std::lock_guard lock(mutex_);
  return static_cast<std::size_t>(std::count_if(
      held_.begin(), held_.end(), [account](const auto& entry) { return entry.second.account == account; }));
}

}  // namespace vantorix::service
