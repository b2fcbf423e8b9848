#include "Platform/memory_status.h"

#include <charconv>
#include <map>
#include <sstream>
#include <string>

#include "Platform/linux/sysfs_text.h"
#include "Platform/paths.h"

namespace vantorix::platform {

std::optional<MemoryStatus> ReadMemoryStatus() {
  const auto text = linux_backend::ReadFileText(SysPath("proc/meminfo"));
  if (!text) return std::nullopt;
  std::map<std::string, std::uint64_t> kb;
  std::istringstream in(*text);
  std::string line;
  while (std::getline(in, line)) {
    const auto colon = line.find(':');
    if (colon == std::string::npos) continue;
    const std::string value = linux_backend::Trim(line.substr(colon + 1));
    std::uint64_t number = 0;
    const auto [ptr, ec] = std::from_chars(value.data(), value.data() + value.size(), number);
    if (ec != std::errc()) continue;
    kb[line.substr(0, colon)] = number;
  }
  const auto get = [&](const char* key) -> std::optional<std::uint64_t> {
    const auto it = kb.find(key);
    if (it == kb.end()) return std::nullopt;
    return it->second;
  };
  const auto total = get("MemTotal");
  if (!total) return std::nullopt;
  MemoryStatus status;
  status.total_physical_bytes = *total * 1024;
  if (const auto available = get("MemAvailable")) {
    status.available_physical_bytes = *available * 1024;
  } else {  // kernels before 3.14
    status.available_physical_bytes =
        (get("MemFree").value_or(0) + get("Buffers").value_or(0) + get("Cached").value_or(0)) * 1024;
  }
  const std::uint64_t limit = get("CommitLimit").value_or(0);
  const std::uint64_t committed = get("Committed_AS").value_or(0);
  status.total_page_file_bytes = limit * 1024;
  status.available_page_file_bytes = limit > committed ? (limit - committed) * 1024 : 0;
  return status;
}

}  // namespace vantorix::platform
