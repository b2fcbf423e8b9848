#pragma once
// SocketOwnerCache: which process holds each socket, without reading every
// descriptor link of every process each time it is asked.
//
// Placing a socket means reading the fd links of all processes
// (platform::MapSocketInodesToPids), the dearest step of the network
// monitor's work. The cache keeps the map of its last scan and scans again
// only when:
// - an inode appears that the last scan neither placed nor saw unheld (a new
//   socket);
// - a process the map names as a holder has exited, or its pid now belongs to
//   another process (its start time differs from the one read at the scan): a
//   socket it shared with a child, or handed over, now has another holder;
// - the scan is older than max_age (a holder may pass a socket on and live on).
// Telling a dead or reused holder costs one read of /proc/<pid>/stat per
// holder of the sockets asked about.
//
// Thread safety: none; each thread keeps its own cache.

#include <cstdint>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace vantorix::hardware {

class SocketOwnerCache {
 public:
  explicit SocketOwnerCache(std::int64_t max_age_ns) : max_age_ns_(max_age_ns) {}

  // Looks the inodes up (0 is skipped: held by no process), scanning again
  // first when one of the reasons above holds. The map answers for at least
  // these inodes; an inode no readable process held at the scan is absent.
  const std::unordered_map<std::uint64_t, std::uint32_t>& Resolve(const std::vector<std::uint64_t>& inodes,
                                                                  std::int64_t now_ns);
  // Full scans so far.
  std::uint64_t Scans() const { return scans_; }

 private:
  bool NeedsScan(const std::vector<std::uint64_t>& inodes, std::int64_t now_ns);
  void Scan(const std::vector<std::uint64_t>& inodes, std::int64_t now_ns);

  std::int64_t max_age_ns_;
  std::int64_t scanned_at_ns_ = 0;
  bool scanned_ = false;
  std::uint64_t scans_ = 0;
  std::unordered_map<std::uint64_t, std::uint32_t> owners_;         // socket inode -> holder at the scan
  std::unordered_set<std::uint64_t> unowned_;                       // asked about, held by no readable process
  std::unordered_map<std::uint32_t, std::uint64_t> holder_starts_;  // holder pid -> start time at the scan
};

}  // namespace vantorix::hardware
