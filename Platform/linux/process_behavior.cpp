/*
 * Collects a process's parent and open descriptor count through ProcessHandle. An unreadable
 * target yields no result, while an unreadable parent only leaves its name unset.
 */
#include "Platform/process_behavior.h"

#include <unistd.h>

#include "Platform/proc_process.h"

namespace vantorix::platform {

std::optional<ProcessBehaviorFacts> ReadProcessBehaviorFacts(std::uint32_t pid) {
  if (pid == 0) return std::nullopt;
  const auto process = ProcessHandle::Open(pid);
  if (!process) return std::nullopt;
  const auto stat = process->ReadStat();
  if (!stat) return std::nullopt;

  ProcessBehaviorFacts facts;
  facts.parent_pid = stat->ppid;
  // Parent pid 0 means there is no visible parent process to open, so the parent fields keep their
  // defaults.
  if (stat->ppid != 0) {
    if (const auto parent = ProcessHandle::Open(stat->ppid)) {
      if (const auto parent_stat = parent->ReadStat()) facts.parent_name = parent_stat->comm;
    }
    facts.parent_is_self = stat->ppid == static_cast<std::uint32_t>(::getpid());
  }
  facts.open_handle_count = static_cast<std::uint32_t>(process->ListDirectory("fd").size());
  return facts;
}

}  // namespace vantorix::platform
