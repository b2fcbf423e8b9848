#pragma once
// Shared pieces of the telemetry benchmarks.

#include <unistd.h>

#include <cstdint>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "Core/hardware-monitoring/hardware_monitor.h"
#include "Core/shared-utils/config_manager.h"
#include "Core/shared-utils/logger.h"
#include "Platform/paths.h"
#include "Platform/proc_process.h"

namespace vantorix::bench {

// Process CPU time (all threads) in milliseconds.
inline double ProcessCpuMs() { return static_cast<double>(std::clock()) * 1000.0 / CLOCKS_PER_SEC; }

inline std::uint64_t ResidentKiB() {
  std::ifstream in(platform::SysPath("proc/self/status"));
  std::stringstream text;
  text << in.rdbuf();
  const auto status = platform::ParseProcStatus(text.str());
  return status ? status->vm_rss_bytes / 1024 : 0;
}

// A quiet, isolated service: temporary platform root, no console log, no
// latency probes leaving the machine. The sensor program runs when built.
inline void PrepareEnvironment(std::uint32_t hardware_poll_ms, std::uint32_t process_poll_ms) {
  char pattern[] = "/tmp/vantorix-bench-XXXXXX";
  platform::SetPlatformRoot(::mkdtemp(pattern));
  Vantorix::SetConsoleEnabled(false);
  Vantorix::SetFileLoggingEnabled(false);
  Vantorix::ServiceConfig config;
  config.HARDWARE_POLL_MS = hardware_poll_ms;
  config.PROCESS_POLL_MS = process_poll_ms;
  Vantorix::ConfigManager::GetInstance().PublishForTesting(config);
}

inline hardware::HardwareMonitorOptions BenchMonitorOptions() {
  hardware::HardwareMonitorOptions options;
  options.network.measure_latency = false;
  return options;
}

}  // namespace vantorix::bench
