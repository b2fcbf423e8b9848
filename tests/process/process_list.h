#pragma once
// The entry of a process list with a given pid, or nullptr.
#include <algorithm>
#include <cstdint>
#include <vector>

#include "Core/hardware-monitoring/process-monitoring/process_info.h"

namespace vantorix::hardware {

inline const ProcessInfo* Find(const std::vector<ProcessInfo>& list, std::uint32_t pid) {
  const auto it = std::find_if(list.begin(), list.end(), [&](const ProcessInfo& p) { return p.pid == pid; });
  return it == list.end() ? nullptr : &*it;
}

}  // namespace vantorix::hardware
