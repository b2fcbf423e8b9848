#pragma once
// Who may change the service through its local interfaces (the HTTP API and
// gRPC): root, or a member of the group the HTTP_ADMIN_GROUP setting names.
// Both listen on the loopback address, where every local account can reach
// them, so the account behind a request is asked of the kernel: the owner of
// the client's own socket, found from the connection's peer address and port.
// A peer that cannot be identified counts as unprivileged.
//
// Refusals are meant to be logged at most once a minute per account, so that
// a refused client retrying in a loop cannot flood the log; Check says when.
// Thread-safe.

#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

#include "Core/shared-utils/thread_annotations.h"

namespace Vantorix {

class ChangeAccess {
 public:
  struct Verdict {
    bool allowed = false;
    std::optional<std::uint32_t> uid;  // the client's account; empty when it could not be told
    std::string group;                 // the administrator group in force (empty: root only)
    bool log_refusal = false;          // refused, and the first refusal of this account this minute
  };

  // connected_fd: the service's end of the client's TCP connection.
  Verdict Check(int connected_fd) VX_EXCLUDES(mutex_);

  // "uid 65534: only root or members of group sudo may change the service",
  // the tail of every refusal warning.
  static std::string RefusalText(const Verdict& verdict);

 private:
  std::mutex mutex_;
  // Per account (or the key of unknown ones), when its last refusal was logged.
  std::unordered_map<std::uint64_t, std::chrono::steady_clock::time_point> last_refusal_log_ VX_GUARDED_BY(mutex_);
};

}  // namespace Vantorix
