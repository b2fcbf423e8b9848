/*
 * Lists where smartctl may be, in order: beside the running program if its path is known, then two
 * system folders, without checking that it exists.
 */
#include "Platform/smartctl_location.h"

#include "Platform/paths.h"

namespace vantorix::platform {

std::vector<std::filesystem::path> SmartctlCandidates() {
  std::vector<std::filesystem::path> candidates;
  const std::filesystem::path executable = ExecutablePath();
  if (!executable.empty()) candidates.push_back(executable.parent_path() / "smartctl");
  candidates.emplace_back("/usr/sbin/smartctl");
  candidates.emplace_back("/usr/bin/smartctl");
  return candidates;
}

}  // namespace vantorix::platform
