#pragma once
// The places among the event streams held open, and the account holding
// each. While places are free anyone takes one. When all are held, a
// newcomer whose account holds fewer than the account holding the most
// takes that account's oldest place (its holder is closed), so one account's
// clients can never shut another account out; a newcomer of the account
// holding the most is refused, so one user's many tabs still share every
// place between them. The account is the one the kernel names as the owner
// of the client's socket; clients it cannot name count as one account.
//
// Thread safety: every member may be called from any thread. The close
// callbacks are called by the caller of Reserve, outside the lock.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>

namespace vantorix::service {

class StreamSlots {
 public:
  using Account = std::uint64_t;
  static constexpr Account kUnknownAccount = ~Account{0};

  explicit StreamSlots(std::size_t capacity) : capacity_(capacity) {}
  StreamSlots(const StreamSlots&) = delete;
  StreamSlots& operator=(const StreamSlots&) = delete;

  struct Grant {
    std::uint64_t id = 0;
    // How to close the holder whose place this grant took: call it (the
    // caller, outside any lock of its own that the holder's close takes).
    // Empty when a free place was taken, or when that holder was not
    // attached yet (it then finds its place gone when it attaches).
    std::function<void()> close_taken;
  };
  // A place for the account, or empty when it is refused.
  std::optional<Grant> Reserve(Account account);
  // Names how the holder of the place is closed when another account takes
  // it. False when the place has been taken already: the holder must then
  // close itself.
  bool Attach(std::uint64_t id, std::function<void()> close);
  // Gives the place back; nothing when it was taken by another.
  void Release(std::uint64_t id);

  std::size_t Held() const;
  std::size_t HeldBy(Account account) const;

 private:
  struct Holder {
    Account account;
    std::function<void()> close;
  };

  const std::size_t capacity_;
  mutable std::mutex mutex_;
  std::map<std::uint64_t, Holder> held_;  // guarded by mutex_: in order of taking, the oldest first
  std::uint64_t next_id_ = 1;             // guarded by mutex_
};

}  // namespace vantorix::service
