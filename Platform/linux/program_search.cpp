/*
 * Looks programs up in the fixed folder list kSystemProgramPath, not in the caller's PATH, and
 * gives child environments that same list as their PATH.
 */
#include "Platform/program_search.h"

#include <unistd.h>

#include <system_error>

namespace vantorix::platform {

std::filesystem::path FindSystemProgram(std::string_view name) {
  // A slash could lead out of the listed folders: joining an absolute name discards the folder
  // entirely.
  if (name.empty() || name.find('/') != std::string_view::npos) return {};
  std::string_view folders = kSystemProgramPath;
  while (!folders.empty()) {
    const std::size_t colon = folders.find(':');
    const std::filesystem::path candidate = std::filesystem::path(folders.substr(0, colon)) / name;
    folders = colon == std::string_view::npos ? std::string_view() : folders.substr(colon + 1);
    std::error_code error;
    if (std::filesystem::is_regular_file(candidate, error) && ::access(candidate.c_str(), X_OK) == 0) {
      return candidate;
    }
  }
  return {};
}

std::vector<std::string> WithSystemProgramPath(std::vector<std::string> environment) {
  const std::string fixed = "PATH=" + std::string(kSystemProgramPath);
  std::vector<std::string> out;
  out.reserve(environment.size() + 1);
  bool placed = false;
  for (std::string& entry : environment) {
    if (!entry.starts_with("PATH=")) {
      out.push_back(std::move(entry));
    } else if (!placed) {
      // The first PATH entry is replaced in place and later duplicates are dropped, so the result
      // holds exactly one.
      out.push_back(fixed);
      placed = true;
    }
  }
  if (!placed) out.push_back(fixed);
  return out;
}

}  // namespace vantorix::platform
