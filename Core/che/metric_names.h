#pragma once
// The names of the rows the collector feeds the analysis engine: component
// types and metric names. The feed writes them and the engine reads them, so
// both take them from here and a row can never be sent under one name and
// looked for under another. Baselines, models and decision records are kept
// under these names.

#include <string_view>

namespace Vantorix::CHE::MetricNames {

// Component types.
inline constexpr std::string_view kCpu = "CPU";
inline constexpr std::string_view kGpu = "GPU";
inline constexpr std::string_view kMemory = "Memory";
inline constexpr std::string_view kDisk = "Disk";
inline constexpr std::string_view kNetwork = "Network";
inline constexpr std::string_view kProcess = "Process";
inline constexpr std::string_view kMotherboard = "Motherboard";

// Load in percent: the processor's, a graphics adapter's, the memory's.
inline constexpr std::string_view kUtilizationPercent = "utilization_percent";
inline constexpr std::string_view kTemperature = "temperature";
inline constexpr std::string_view kFrequency = "frequency";
inline constexpr std::string_view kPower = "power";
inline constexpr std::string_view kCoreUsage = "usage";  // one processor core, percent

inline constexpr std::string_view kGpuMemoryUsed = "memory_used";
inline constexpr std::string_view kClockSpeed = "clock_speed";

inline constexpr std::string_view kAvailableMb = "available_mb";
inline constexpr std::string_view kCommittedMb = "committed_mb";
inline constexpr std::string_view kCachedMb = "cached_mb";

// A disk: space used, transfer rates (MB/s), the requests in flight at the
// reading, the mean time a request took (ms), the share of the interval it
// was busy with requests (percent) and the mean number of requests in flight
// over the interval.
inline constexpr std::string_view kUsagePercent = "usage_percent";
inline constexpr std::string_view kReadSpeed = "read_speed";
inline constexpr std::string_view kWriteSpeed = "write_speed";
inline constexpr std::string_view kIoThroughput = "io_throughput";
inline constexpr std::string_view kQueueLength = "queue_length";
inline constexpr std::string_view kResponseTime = "response_time";
inline constexpr std::string_view kActiveTimePercent = "active_time_percent";
inline constexpr std::string_view kAverageQueueLength = "average_queue_length";

// A network adapter (Mbit/s, ms).
inline constexpr std::string_view kThroughputMbps = "throughput_mbps";
inline constexpr std::string_view kUploadMbps = "upload_mbps";
inline constexpr std::string_view kDownloadMbps = "download_mbps";
inline constexpr std::string_view kLatencyMs = "latency_ms";

// A top process.
inline constexpr std::string_view kProcessCpuPercent = "cpu_percent";
inline constexpr std::string_view kProcessMemoryMb = "memory_mb";
inline constexpr std::string_view kProcessPid = "pid";

inline constexpr std::string_view kFanSpeed = "fan_speed";
inline constexpr std::string_view kPowerWatts = "power_watts";

}  // namespace Vantorix::CHE::MetricNames
