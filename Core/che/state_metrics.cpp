/*
 * Folds telemetry samples into one workload record and names the workload states. Between two
 * state updates ApplySample and NoteProcess gather levels, peaks, counts and process names;
 * EndStateUpdate then clears what belongs to the interval. Anything that reads peaks or processes
 * must run before that call, since afterwards they are 0 or empty.
 */
#include "Core/che/state_metrics.h"

#include <algorithm>
#include <chrono>

#include "Core/che/metric_names.h"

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
  // The cast drops any fraction of a 100-nanosecond tick.
  return std::chrono::duration_cast<Ticks>(clock.WallNow().time_since_epoch()).count();
}

StateMetrics::StateMetrics(const Clock& clock) : timestamp(WallTicks(clock)) {}

void StateMetrics::ApplySample(std::string_view component, std::string_view metric, double value) {
  namespace N = MetricNames;
  if (component == N::kCpu && metric == N::kUtilizationPercent) {
    cpu_usage = value;
  } else if (component == N::kGpu && metric == N::kUtilizationPercent) {
    gpu_usage = value;
  } else if (component == N::kMemory && metric == N::kUtilizationPercent) {
    memory_usage = value;
    memory_utilization = value;
  } else if (component == N::kMemory && metric == N::kAvailableMb) {
    // A negative figure is ignored, so the previous value, or the empty state, stands.
    if (value >= 0.0) memory_available_mb = value;
  } else if (component == N::kDisk && (metric == N::kReadSpeed || metric == N::kWriteSpeed)) {
    // Reads and writes compete for this one peak: a read of 120 and a write of 40 leave 120 here,
    // with 120 and 40 in the two directions.
    if (value > disk_io_rate) disk_io_rate = value;
    // The busiest disk of the interval in each direction.
    double& rate = metric == N::kReadSpeed ? disk_read_rate : disk_write_rate;
    if (value > rate) rate = value;
  } else if (component == N::kDisk && metric == N::kActiveTimePercent) {
    // The first sample is stored even when it is 0, which tells an idle disk from one without a
    // figure. The clamp limits what is stored, so 130 becomes 100.
    if (!disk_busy_percent || value > *disk_busy_percent) disk_busy_percent = std::clamp(value, 0.0, 100.0);
  } else if (component == N::kDisk && metric == N::kAverageQueueLength) {
    if (value >= 0.0 && (!disk_queue_average || value > *disk_queue_average)) disk_queue_average = value;
  } else if (component == N::kNetwork && metric == N::kUtilizationPercent) {
    if (!network_busy_percent || value > *network_busy_percent) network_busy_percent = std::clamp(value, 0.0, 100.0);
  } else if (component == N::kNetwork && metric == N::kDownloadMbps) {
    // Downloads of 80 and then 30 leave the last value, 30, here and the peak, 80, in
    // network_in_rate.
    network_rate = value;
    if (value > network_in_rate) network_in_rate = value;
  } else if (component == N::kNetwork && metric == N::kUploadMbps) {
    if (value > network_out_rate) network_out_rate = value;
  } else if (component == N::kCpu && metric == N::kTemperature) {
    cpu_temperature = value;
  } else if (component == N::kGpu && metric == N::kTemperature) {
    gpu_temperature = value;
  } else if (component == N::kMotherboard && metric == N::kFanSpeed) {
    fan_speed = value;
  } else if (component == N::kMotherboard && metric == N::kPowerWatts) {
    power_watts = value;
  } else if (component == N::kProcess && metric == N::kProcessPid) {
    // Each pid sample counts as one process; the pid itself is not looked at.
    ++process_count;
  }
}

void StateMetrics::NoteProcess(std::string_view name) {
  if (name.empty()) return;
  // The comparison is exact, so names differing only in case are listed separately.
  if (std::find(running_processes.begin(), running_processes.end(), name) != running_processes.end()) return;
  running_processes.emplace_back(name);
}

void StateMetrics::Stamp(const Clock& clock) { timestamp = WallTicks(clock); }

// Usage, temperature, memory, fan and power figures keep their last sample into the next interval,
// as do extra_processes and the timestamp.
void StateMetrics::EndStateUpdate() {
  process_count = 0;
  running_processes.clear();
  disk_io_rate = 0.0;
  disk_read_rate = 0.0;
  disk_write_rate = 0.0;
  disk_busy_percent.reset();
  disk_queue_average.reset();
  network_busy_percent.reset();
  network_rate = 0.0;
  network_in_rate = 0.0;
  network_out_rate = 0.0;
}

}  // namespace Vantorix::CHE
