// Types that once shared a name: each must stay a type of its own, visible
// side by side in one translation unit (two definitions under one name would
// break the one-definition rule the moment both are linked into the service).

#include <type_traits>

#include <gtest/gtest.h>

#include "Core/hardware-monitoring/network_monitor.h"
#include "Core/hardware-monitoring/process-monitoring/network_process_monitor.h"
#include "Platform/tcp_socket.h"
#include "Platform/tcp_sockets.h"

namespace vantorix {
namespace {

TEST(OneNamePerType, ListenersAndNetworkOptionsAreDistinctTypes) {
  static_assert(!std::is_same_v<platform::TcpListener, platform::TcpHandOffListener>);
  static_assert(!std::is_same_v<hardware::NetworkMonitorOptions, hardware::NetworkProcessMonitorOptions>);
  const platform::TcpListener http_listener;
  const platform::TcpHandOffListener grpc_listener;
  EXPECT_FALSE(http_listener.IsOpen());
  EXPECT_FALSE(grpc_listener.IsOpen());
  const hardware::NetworkMonitorOptions adapters;
  const hardware::NetworkProcessMonitorOptions processes;
  EXPECT_EQ(processes.traffic_interval_ms, 1000u);
  (void)adapters;
}

}  // namespace
}  // namespace vantorix
