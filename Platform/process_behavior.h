#pragma once
// The facts about a running process that the security checks weigh: its
// parent and how many handles (open file descriptors) it holds. Read from
// proc/<pid>/ below the system root. Thread-safe; never throws.

#include <cstdint>
#include <optional>
#include <string>

namespace vantorix::platform {

struct ProcessBehaviorFacts {
  std::uint32_t parent_pid = 0;         // 0 when the process has no parent
  std::string parent_name;              // the parent's command name; empty when unreadable
  bool parent_is_self = false;          // the parent is this very process
  std::uint32_t open_handle_count = 0;  // entries of proc/<pid>/fd; 0 when not readable
};

// nullopt when the process does not exist or cannot be read.
std::optional<ProcessBehaviorFacts> ReadProcessBehaviorFacts(std::uint32_t pid);

}  // namespace vantorix::platform
