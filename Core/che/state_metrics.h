#pragma once
// The workload figures the analysis engine hands to its models, and the
// workload states the state detector derives from them.
//
// StateMetrics is a plain value: copying copies every field, lists included.
// The engine keeps one current record and updates it in place from the
// telemetry samples it processes (ApplySample); at each state update it
// stamps the time (Stamp), runs its models on the record, then clears the
// figures that count or peak over one update interval (EndStateUpdate).
// Component types and metric names match exactly, case included; a sample the
// record has no field for changes nothing. No locks of its own: the owner
// guards it.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Core/shared-utils/clock.h"

namespace Vantorix::CHE {

enum class SystemState : std::int32_t {
  IDLE = 0,
  WORKING = 1,
  GAMING = 2,
  STREAMING = 3,
  COMPILING = 4,
  MAINTENANCE = 5,
  CRYPTO_MINING = 6,
  INFECTED = 7,
  UNKNOWN = 8,
};

// "IDLE" ... "INFECTED" for 0 to 7, "UNKNOWN" for every other value.
const char* SystemStateName(SystemState state);

// 100-nanosecond ticks since 1970-01-01 UTC of the clock's wall reading.
std::int64_t WallTicks(const Clock& clock);
inline constexpr std::int64_t kTicksPerSecond = 10'000'000;

struct StateMetrics {
  // Every figure 0, the lists empty, the timestamp the clock's current time.
  explicit StateMetrics(const Clock& clock = SystemClock());

  double cpu_usage = 0.0;           // percent: CPU utilization_percent
  double cpu_temperature = 0.0;     // degrees Celsius: CPU temperature
  double gpu_usage = 0.0;           // percent: GPU utilization_percent
  double gpu_temperature = 0.0;     // degrees Celsius: GPU temperature
  double memory_usage = 0.0;        // percent: Memory utilization_percent
  double memory_utilization = 0.0;  // the same sample as memory_usage
  // MB: Memory available_mb; empty while the feed carries no such figure.
  std::optional<double> memory_available_mb;
  double disk_io_rate = 0.0;     // the largest Disk read_speed/write_speed of the interval
  double disk_read_rate = 0.0;   // MB/s: the largest Disk read_speed of the interval
  double disk_write_rate = 0.0;  // MB/s: the largest Disk write_speed of the interval
  // Percent of the time the busiest disk of the interval had requests in
  // flight; empty while the feed carries no such figure.
  std::optional<double> disk_busy_percent;
  // The mean number of requests in flight over the interval of the disk
  // with the deepest queue; empty while the feed carries no such figure.
  std::optional<double> disk_queue_average;
  // Percent of its link the busiest adapter of the interval took; empty
  // while the feed carries no such figure.
  std::optional<double> network_busy_percent;
  double network_rate = 0.0;       // Mbit/s: the last Network download_mbps of the interval
  double network_in_rate = 0.0;    // Mbit/s: the largest Network download_mbps of the interval
  double network_out_rate = 0.0;   // Mbit/s: the largest Network upload_mbps of the interval
  std::int32_t process_count = 0;  // Process pid samples of the interval
  std::int32_t aux_count_1 = 0;    // LSTM feature inputs no sample fills
  std::int32_t aux_count_2 = 0;
  double aux_rate_1 = 0.0;
  double aux_rate_2 = 0.0;
  double power_watts = 0.0;                    // Motherboard power_watts
  double fan_speed = 0.0;                      // Motherboard fan_speed
  std::vector<std::string> running_processes;  // matched against the state profiles
  std::vector<std::string> extra_processes;    // appended to running_processes where matched
  std::int64_t timestamp = 0;                  // 100-ns ticks since 1970: construction, then the latest state update

  // Folds one processed sample into the record.
  void ApplySample(std::string_view component_type, std::string_view metric_name, double value);
  // A process of the interval's process table, listed once in running_processes.
  void NoteProcess(std::string_view name);
  // The first step of a state update: the timestamp becomes the clock's time.
  void Stamp(const Clock& clock = SystemClock());
  // The last step of a state update: running_processes, process_count and
  // the disk and network rates start their next interval at 0.
  void EndStateUpdate();
};

}  // namespace Vantorix::CHE
