#include "Core/hardware-monitoring/process-monitoring/network_process_monitor.h"

#include <algorithm>

namespace vantorix::hardware {

std::uint32_t NetworkPollIntervalMs(std::uint32_t process_poll_ms) {
  const std::uint64_t interval = static_cast<std::uint64_t>(process_poll_ms) * 5;
  return static_cast<std::uint32_t>(std::clamp<std::uint64_t>(interval, 5000, 60000));
}

NetworkProcessMonitor::NetworkProcessMonitor() : NetworkProcessMonitor(NetworkMonitorOptions{}) {}
NetworkProcessMonitor::NetworkProcessMonitor(NetworkMonitorOptions options) : options_(std::move(options)) {}
NetworkProcessMonitor::~NetworkProcessMonitor() = default;

// Socket sampling is not built yet: the monitor does not start.
bool NetworkProcessMonitor::Start() { return false; }

ProcessNetworkStats NetworkProcessMonitor::GetStatsForPid(std::uint32_t pid) const {
  std::lock_guard lock(table_mutex_);
  const auto it = records_.find(pid);
  return it == records_.end() ? ProcessNetworkStats{} : it->second.stats;
}

std::vector<ProcessNetworkStats> NetworkProcessMonitor::GetProcessNetworkStats(std::size_t count) const {
  return {};
}

}  // namespace vantorix::hardware
