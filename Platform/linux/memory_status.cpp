/*
 * Derives total and available memory from the kernel's memory figures, using the commit limit and
 * the committed amount for the page file values.
 */
#include "Platform/memory_status.h"

#include "Platform/proc_system.h"

namespace vantorix::platform {

std::optional<MemoryStatus> ReadMemoryStatus() {
  const auto info = ReadMemInfo();
  if (!info) return std::nullopt;
  MemoryStatus status;
  status.total_physical_bytes = info->mem_total_bytes;
  if (info->has_mem_available) {
    status.available_physical_bytes = info->mem_available_bytes;
  } else {  // kernels before 3.14
    status.available_physical_bytes = info->mem_free_bytes + info->buffers_bytes + info->cached_bytes;
  }
  const std::uint64_t limit = info->commit_limit_bytes;
  const std::uint64_t committed = info->committed_as_bytes;
  status.total_page_file_bytes = limit;
  // With overcommit the committed amount can exceed the limit, and the unsigned difference would
  // wrap to a huge number.
  status.available_page_file_bytes = limit > committed ? limit - committed : 0;
  return status;
}

}  // namespace vantorix::platform
