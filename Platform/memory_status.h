#pragma once
// Physical memory and commit figures (in place of GlobalMemoryStatusEx),
// from SysPath("proc/meminfo"). The page-file figures are the commit limit
// and the commit still available, as Windows reports them.
// Thread safety: stateless.

#include <cstdint>
#include <optional>

namespace vantorix::platform {

struct MemoryStatus {
  std::uint64_t total_physical_bytes = 0;
  std::uint64_t available_physical_bytes = 0;
  std::uint64_t total_page_file_bytes = 0;      // CommitLimit
  std::uint64_t available_page_file_bytes = 0;  // CommitLimit - Committed_AS, at least 0
};

// nullopt when proc/meminfo cannot be read or lacks MemTotal.
std::optional<MemoryStatus> ReadMemoryStatus();

}  // namespace vantorix::platform
