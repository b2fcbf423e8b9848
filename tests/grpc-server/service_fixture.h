#pragma once
// A telemetry service against the real machine under a temporary platform
// root: no sensor program, no latency probes leaving the machine.

#include <unistd.h>

#include <filesystem>
#include <memory>

#include "Bridge/browser/grpc-server/grpc_server.h"
#include "Core/shared-utils/config_manager.h"
#include "Core/shared-utils/service_config.h"
#include "Platform/paths.h"

namespace vantorix::testing {

inline hardware::HardwareMonitorOptions QuietMonitorOptions() {
  hardware::HardwareMonitorOptions options;
  options.start_sensor_program = false;
  options.network.measure_latency = false;
  return options;
}

class PlatformRootGuard {
 public:
  PlatformRootGuard() {
    char pattern[] = "/tmp/vantorix-grpc-XXXXXX";
    root_ = ::mkdtemp(pattern);
    platform::SetPlatformRoot(root_);
  }
  ~PlatformRootGuard() {
    platform::SetPlatformRoot("");
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
  }
  const std::filesystem::path& Root() const { return root_; }

 private:
  std::filesystem::path root_;
};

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
