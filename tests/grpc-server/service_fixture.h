#pragma once
// A telemetry service against the real machine under a temporary platform
// root: no sensor program, no latency probes leaving the machine.

#include <filesystem>
#include <memory>

#include "Bridge/browser/grpc-server/grpc_server.h"
#include "Core/shared-utils/config_manager.h"
#include "Core/shared-utils/service_config.h"
#include "support/test_roots.h"

namespace vantorix::testing {

inline hardware::HardwareMonitorOptions QuietMonitorOptions() {
  hardware::HardwareMonitorOptions options;
  options.start_sensor_program = false;
  options.network.measure_latency = false;
  return options;
}

inline void PublishPollIntervals(std::uint32_t hardware_ms, std::uint32_t process_ms = 2000) {
  Vantorix::ServiceConfig config;
  config.HARDWARE_POLL_MS = hardware_ms;
  config.PROCESS_POLL_MS = process_ms;
  Vantorix::ConfigManager::GetInstance().PublishForTesting(config);
}

inline std::unique_ptr<service::HardwareMonitorServiceImpl> MakeService() {
  return std::make_unique<service::HardwareMonitorServiceImpl>(QuietMonitorOptions());
}

}  // namespace vantorix::testing
