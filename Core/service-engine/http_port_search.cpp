/*
 * Picks the HTTP port by offering candidates to a callback until one is accepted.
 */
#include "Core/service-engine/http_port_search.h"

#include "Core/shared-utils/config_manager.h"

namespace Vantorix {

int GetHttpPort() {
  const std::optional<std::int32_t> port = ConfigManager::GetInstance().GetInt("HTTP_PORT");
  if (port && *port >= 1024 && *port <= 65535) return *port;
  return kHttpPortRangeFirst;
}

std::optional<int> SearchHttpPort(int configured, const std::function<bool(int port)>& try_start) {
  if (try_start(configured)) return configured;
  constexpr int kRangeSize = kHttpPortRangeLast - kHttpPortRangeFirst + 1;
  const bool in_range = configured >= kHttpPortRangeFirst && configured <= kHttpPortRangeLast;
  const int first = in_range ? configured + 1 : kHttpPortRangeFirst;
  const int attempts = in_range ? kRangeSize - 1 : kRangeSize;
  for (int i = 0; i < attempts; ++i) {
    // The modulo wraps within the 18 ports. Configured 8139 gives first 8140: offset 17 is 8140,
    // 18 wraps to 8123, and the seventeenth attempt ends at 8138.
    const int port = kHttpPortRangeFirst + (first - kHttpPortRangeFirst + i) % kRangeSize;
    if (try_start(port)) return port;
  }
  return std::nullopt;
}

}  // namespace Vantorix
