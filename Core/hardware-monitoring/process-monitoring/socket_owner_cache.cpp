#include "Core/hardware-monitoring/process-monitoring/socket_owner_cache.h"

#include "Platform/proc_process.h"
#include "Platform/socket_diag.h"

namespace vantorix::hardware {
namespace {

// Start time of the process now behind pid; 0 when it cannot be read (gone).
std::uint64_t StartTimeOf(std::uint32_t pid) {
  const auto stat = platform::ProcessHandle::ForPid(pid).ReadStat();
  return stat ? stat->start_time_ticks : 0;
}

}  // namespace

const std::unordered_map<std::uint64_t, std::uint32_t>& SocketOwnerCache::Resolve(
    const std::vector<std::uint64_t>& inodes, std::int64_t now_ns) {
  if (NeedsScan(inodes, now_ns)) Scan(inodes, now_ns);
  return owners_;
}

bool SocketOwnerCache::NeedsScan(const std::vector<std::uint64_t>& inodes, std::int64_t now_ns) {
  if (!scanned_ || now_ns - scanned_at_ns_ >= max_age_ns_) return true;
  std::unordered_set<std::uint32_t> holders;
  for (const std::uint64_t inode : inodes) {
    if (inode == 0) continue;
    const auto owner = owners_.find(inode);
    if (owner != owners_.end()) {
      holders.insert(owner->second);
    } else if (!unowned_.count(inode)) {
      return true;  // a socket the last scan did not see
    }
  }
  for (const std::uint32_t pid : holders) {
    const auto start = holder_starts_.find(pid);
    if (start == holder_starts_.end() || start->second == 0 || StartTimeOf(pid) != start->second) return true;
  }
  return false;
}

void SocketOwnerCache::Scan(const std::vector<std::uint64_t>& inodes, std::int64_t now_ns) {
  owners_ = platform::MapSocketInodesToPids();
  unowned_.clear();
  holder_starts_.clear();
  for (const std::uint64_t inode : inodes) {
    if (inode == 0) continue;
    const auto owner = owners_.find(inode);
    if (owner == owners_.end()) {
      unowned_.insert(inode);
    } else if (!holder_starts_.count(owner->second)) {
      // Read after the scan: a holder that exited in between reads 0 and
      // makes the next lookup scan again.
      holder_starts_.emplace(owner->second, StartTimeOf(owner->second));
    }
  }
  scanned_at_ns_ = now_ns;
  scanned_ = true;
  ++scans_;
}

}  // namespace vantorix::hardware
