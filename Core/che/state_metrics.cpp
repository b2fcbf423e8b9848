#include "Core/che/state_metrics.h"

#include <algorithm>
#include <chrono>

namespace Vantorix::CHE {

const char* SystemStateName(SystemState state) {
  switch (state) {
    case SystemState::IDLE:
      return "IDLE";
    case SystemState::WORKING:
      return "WORKING";
    case SystemState::GAMING:
      return "GAMING";
    case SystemState::STREAMING:
      return "STREAMING";
    case SystemState::COMPILING:
      return "COMPILING";
    case SystemState::MAINTENANCE:
      return "MAINTENANCE";
    case SystemState::CRYPTO_MINING:
      return "CRYPTO_MINING";
    case SystemState::INFECTED:
      return "INFECTED";
    default:
      return "UNKNOWN";
  }
}

std::int64_t WallTicks(const Clock& clock) {
  using Ticks = std::chrono::duration<std::int64_t, std::ratio<1, 10'000'000>>;
  return std::chrono::duration_cast<Ticks>(clock.WallNow().time_since_epoch()).count();
}

StateMetrics::StateMetrics(const Clock& clock) : timestamp(WallTicks(clock)) {}

void StateMetrics::ApplySample(std::string_view component, std::string_view metric, double value) {
  if (component == "CPU" && metric == "utilization_percent") {
    cpu_usage = value;
  } else if (component == "GPU" && metric == "load_percent") {
    gpu_usage = value;
  } else if (component == "Memory" && metric == "utilization_percent") {
    memory_usage = value;
    memory_utilization = value;
  } else if (component == "Disk" && (metric == "read_speed" || metric == "write_speed")) {
    if (value > disk_io_rate) disk_io_rate = value;
  } else if (component == "Network" && metric == "download_mbps") {
    network_rate = value;
  } else if (component == "CPU" && metric == "temperature") {
    cpu_temperature = value;
  } else if (component == "GPU" && metric == "temperature") {
    gpu_temperature = value;
  } else if (component == "Motherboard" && metric == "fan_speed") {
    fan_speed = value;
  } else if (component == "Motherboard" && metric == "power_watts") {
    power_watts = value;
  } else if (component == "Process" && metric == "pid") {
    ++process_count;
  }
}

void StateMetrics::NoteProcess(std::string_view name) {
  if (name.empty()) return;
  if (std::find(running_processes.begin(), running_processes.end(), name) != running_processes.end()) return;
  running_processes.emplace_back(name);
}

void StateMetrics::Stamp(const Clock& clock) { timestamp = WallTicks(clock); }

void StateMetrics::EndStateUpdate() {
  process_count = 0;
  running_processes.clear();
  disk_io_rate = 0.0;
  network_rate = 0.0;
}

}  // namespace Vantorix::CHE
