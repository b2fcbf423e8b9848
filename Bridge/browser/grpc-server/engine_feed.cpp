/*
 * Carries one snapshot from the collector to the analysis engine. FlattenSnapshotForEngine turns
 * it into metric rows and per-process calls without touching the engine, and SendTelemetryToCHE
 * makes those calls, hands over the batch, offers the same feed to an active recorder, and then
 * counts and sometimes logs it. FeedProcesses chooses and adjusts a process list from three views.
 * The only state kept here is the process-wide batch counter.
 */
#include "Bridge/browser/grpc-server/engine_feed.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <exception>
#include <limits>
#include <string_view>
#include <unordered_set>

#include "Bridge/browser/grpc-server/engine_feed_recorder.h"
#include "Bridge/browser/grpc-server/grpc_server.h"
#include "Core/che/che_engine.h"
#include "Core/che/metric_names.h"
#include "Core/shared-utils/logger.h"
#include "proto/telemetry.pb.h"

namespace vantorix::service {
namespace {

using Row = Vantorix::CHE::CHEEngine::TelemetryMetric;
using Vantorix::GRPC_SERVER;

// Batches handed to the engine by this process. One collector feeds at a
// time; atomic all the same, for processes (tests) that run two services.
std::atomic<std::int32_t> g_batches_sent{0};

// The count after one more batch; after the largest 32-bit count it starts
// again at 1 instead of overflowing.
std::int32_t NextBatchNumber() {
  // When another thread changes the counter first, the failed exchange loads the new value into n,
  // so the loop works out next again from it and no two callers take the same step.
  std::int32_t n = g_batches_sent.load();
  std::int32_t next = 0;
  do {
    // The limit is tested before adding because signed overflow is undefined. Restarting at 1
    // keeps the number positive, which ShouldLogFeedBatch needs in order to log at all.
    next = n == std::numeric_limits<std::int32_t>::max() ? 1 : n + 1;
  } while (!g_batches_sent.compare_exchange_weak(n, next));
  return next;
}

// The names are copied into strings, so a row does not depend on the storage behind the views.
void Add(EngineFeed& feed, std::string_view type, const std::string& id, std::string_view metric, double value) {
  feed.batch.metrics.push_back(Row{std::string(type), id, std::string(metric), value});
}

}  // namespace

EngineDiskFigures DiskFiguresOfSnapshot(const StorageTelemetry& disk) {
  EngineDiskFigures f;
  f.device_id = disk.device_id();
  f.usage_percent = disk.usage_percent();
  f.read_speed_mbps = disk.read_speed_mbps();
  f.write_speed_mbps = disk.write_speed_mbps();
  f.io_throughput_mbps = disk.io_throughput_mbps();
  f.temperature_celsius = disk.temperature_celsius();
  f.queue_length = static_cast<double>(disk.queue_length());
  f.response_time_ms = disk.average_response_time_ms();
  f.active_time_percent = disk.active_time_percent();
  // Reads and writes are added as doubles, and the division by 1000 turns milliseconds into
  // seconds. With 120 reads and 80 writes a second at 5 ms each, 200 * 5 / 1000 gives a mean of 1
  // request in flight.
  const double per_second = static_cast<double>(disk.read_iops()) + static_cast<double>(disk.write_iops());
  f.average_queue_length = per_second * disk.average_response_time_ms() / 1000.0;
  return f;
}

// Here the disk rows describe the interval of the snapshot's own disk reading, which need not
// match the time between two batches. The overload that takes figures lets the caller supply ones
// measured per batch.
EngineFeed FlattenSnapshotForEngine(const TelemetrySnapshot& s, std::int64_t timestamp_ns) {
  std::vector<EngineDiskFigures> disks;
  for (const StorageTelemetry& disk : s.storage_devices()) disks.push_back(DiskFiguresOfSnapshot(disk));
  return FlattenSnapshotForEngine(s, disks, timestamp_ns);
}

EngineFeed FlattenSnapshotForEngine(const TelemetrySnapshot& s, const std::vector<EngineDiskFigures>& disks,
                                    std::int64_t timestamp_ns) {
  namespace N = Vantorix::CHE::MetricNames;
  EngineFeed feed;
  // The caller supplies the time, so the same snapshot, figures and time stamp give the same feed.
  feed.batch.timestamp = timestamp_ns;
  if (s.has_cpu()) {
    const CpuTelemetry& cpu = s.cpu();
    const std::string overall = "Overall";
    Add(feed, N::kCpu, overall, N::kUtilizationPercent, cpu.utilization_percent());
    Add(feed, N::kCpu, overall, N::kTemperature, cpu.temperature_celsius());
    Add(feed, N::kCpu, overall, N::kFrequency, cpu.frequency_ghz());
    Add(feed, N::kCpu, overall, N::kPower, cpu.power_watts());
    // The core's place in the list is its identity, so Core3 is the same series from batch to
    // batch only while the order of the list holds.
    for (int i = 0; i < cpu.core_usages_size(); ++i) {
      Add(feed, N::kCpu, "Core" + std::to_string(i), N::kCoreUsage, cpu.core_usages(i));
    }
  }
  for (int i = 0; i < s.gpus_size(); ++i) {
    const GpuTelemetry& gpu = s.gpus(i);
    const std::string id = "GPU" + std::to_string(i);
    Add(feed, N::kGpu, id, N::kUtilizationPercent, gpu.utilization_percent());
    Add(feed, N::kGpu, id, N::kTemperature, gpu.temperature_celsius());
    Add(feed, N::kGpu, id, N::kGpuMemoryUsed, static_cast<double>(gpu.vram_usage_mb()));
    Add(feed, N::kGpu, id, N::kClockSpeed, gpu.core_clock_mhz());
    Add(feed, N::kGpu, id, N::kPower, gpu.power_watts());
  }
  if (s.has_ram()) {
    const RamTelemetry& ram = s.ram();
    const std::string id = "RAM";
    Add(feed, N::kMemory, id, N::kUtilizationPercent, ram.utilization_percent());
    Add(feed, N::kMemory, id, N::kAvailableMb, static_cast<double>(ram.available_mb()));
    Add(feed, N::kMemory, id, N::kCommittedMb, static_cast<double>(ram.committed_mb()));
    Add(feed, N::kMemory, id, N::kCachedMb, static_cast<double>(ram.cached_mb()));
  }
  // The snapshot's own storage list is not read here; an empty disks vector therefore leaves the
  // batch without disk rows, even if the snapshot has disks.
  for (const EngineDiskFigures& disk : disks) {
    const std::string id = disk.device_id.empty() ? "DISK0" : disk.device_id;
    Add(feed, N::kDisk, id, N::kUsagePercent, disk.usage_percent);
    Add(feed, N::kDisk, id, N::kReadSpeed, disk.read_speed_mbps);
    Add(feed, N::kDisk, id, N::kWriteSpeed, disk.write_speed_mbps);
    Add(feed, N::kDisk, id, N::kIoThroughput, disk.io_throughput_mbps);
    Add(feed, N::kDisk, id, N::kTemperature, disk.temperature_celsius);
    // The kernel's disk statistics: requests in flight and the mean time
    // one took, which the engine's storage rule judges, and the share of
    // the interval the disk was busy, its bottleneck figure.
    Add(feed, N::kDisk, id, N::kQueueLength, disk.queue_length);
    Add(feed, N::kDisk, id, N::kResponseTime, disk.response_time_ms);
    Add(feed, N::kDisk, id, N::kActiveTimePercent, disk.active_time_percent);
    // The mean number of requests in flight over the interval, the disk's
    // bottleneck figure where its busy share says little: a device that
    // serves many requests at once can hold a deep queue while busy three
    // quarters of the time.
    Add(feed, N::kDisk, id, N::kAverageQueueLength, disk.average_queue_length);
  }
  for (const NetworkTelemetry& adapter : s.network_adapters()) {
    // The adapter's name, not its id; an empty name stays empty (the engine
    // refuses such rows).
    const std::string& id = adapter.adapter_name();
    Add(feed, N::kNetwork, id, N::kThroughputMbps, adapter.throughput_mbps());
    Add(feed, N::kNetwork, id, N::kUploadMbps, adapter.upload_mbps());
    Add(feed, N::kNetwork, id, N::kDownloadMbps, adapter.download_mbps());
    Add(feed, N::kNetwork, id, N::kLatencyMs, adapter.latency_ms());
    // The share of its link the adapter's busier direction takes, its
    // bottleneck figure; an adapter that reports no link speed has none.
    if (adapter.link_speed_mbps() > 0) {
      // The busier direction is taken, not the sum. On a link of 1000 with 200 up and 600 down the
      // figure is 60 percent. The clamp holds a reading above the stated link speed at 100, and
      // the check above keeps a zero speed out of the division.
      const double busier = std::max(adapter.upload_mbps(), adapter.download_mbps());
      Add(feed, N::kNetwork, id, N::kUtilizationPercent,
          std::clamp(busier / static_cast<double>(adapter.link_speed_mbps()) * 100.0, 0.0, 100.0));
    }
  }
  for (const ProcessMetrics& p : s.top_processes()) {
    // memory_mb carries the MiB figure times 1024: the call gets megabytes,
    // the row the figure as it travels.
    feed.processes.push_back(EngineProcessCall{p.name(), std::string(), p.cpu_percent(),
                                               static_cast<double>(p.memory_mb()) / 1024.0, p.disk_io_mbps(),
                                               p.network_io_mbps(), p.gpu_percent()});
    Add(feed, N::kProcess, p.name(), N::kProcessCpuPercent, p.cpu_percent());
    // For a process of 200 MiB, memory_mb is 204800: the call above gets 200 while this row
    // carries 204800. Dividing here as well would change the scale of the engine's series.
    Add(feed, N::kProcess, p.name(), N::kProcessMemoryMb, static_cast<double>(p.memory_mb()));
    // The rows are named after the process, so the pid travels as a value of its own.
    Add(feed, N::kProcess, p.name(), N::kProcessPid, static_cast<double>(p.pid()));
  }
  return feed;
}

// Works on copies, so the three views stay unchanged. The disk and memory lists are taken whole;
// the caller decides their length.
std::vector<hardware::ProcessInfo> FeedProcesses(const std::vector<hardware::ProcessInfo>& cpu_view,
                                                 const std::vector<hardware::ProcessInfo>& disk_top,
                                                 const std::vector<hardware::ProcessInfo>& memory_top) {
  std::vector<hardware::ProcessInfo> fed;
  std::unordered_set<std::uint32_t> listed;
  const auto add = [&](const hardware::ProcessInfo& p) {
    // The pid decides what counts as a duplicate, and the first copy wins. A process in both the
    // processor and the disk view keeps its place and figures from the processor view.
    if (listed.insert(p.pid).second) fed.push_back(p);
  };
  const auto with_children = [](const hardware::ProcessInfo& p) { return p.cpu_percent + p.children_cpu_percent; };
  // Sorting pointers leaves the view in its order and avoids moving whole process records about.
  std::vector<const hardware::ProcessInfo*> busiest;
  busiest.reserve(cpu_view.size());
  for (const hardware::ProcessInfo& p : cpu_view) busiest.push_back(&p);
  // The sort is stable, so processes with equal sums keep the order of the processor view and the
  // cut below does not vary between equals.
  std::stable_sort(busiest.begin(), busiest.end(),
                   [&](const auto* a, const auto* b) { return with_children(*a) > with_children(*b); });
  const std::size_t cpu_count = std::min<std::size_t>(busiest.size(), kFeedCpuProcesses);
  for (std::size_t i = 0; i < cpu_count; ++i) add(*busiest[i]);
  for (const hardware::ProcessInfo& p : disk_top) add(p);
  for (const hardware::ProcessInfo& p : memory_top) add(p);
  // Children's shares are added once, after the choice, and to every fed process, including those
  // from the disk and memory lists. The cap comes last so that it cannot affect the ranking: sums
  // of 130 and 110 rank apart, and both are fed as 100.
  for (hardware::ProcessInfo& p : fed) p.cpu_percent = std::min(p.cpu_percent + p.children_cpu_percent, 100.0);
  return fed;
}

bool ShouldLogFeedBatch(std::int32_t n) {
  if (n <= 0) return false;
  if (n <= 10) return true;
  // Of batches 11 to 100 this picks 20, 30 and so on up to 100; the next one logged is 150.
  if (n <= 100) return n % 10 == 0;
  return n % 50 == 0;
}

void HardwareMonitorServiceImpl::SendTelemetryToCHE(const TelemetrySnapshot& snapshot,
                                                    const std::vector<EngineDiskFigures>& disks) {
  try {
    Vantorix::CHE::CHEEngine& engine = Vantorix::CHE::CHEEngine::GetInstance();
    // The steady clock does not jump when the system time is set, so the spacing between batches
    // stays true. Its value is no calendar time.
    const std::int64_t now_ns =
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
            .count();
    const EngineFeed feed = FlattenSnapshotForEngine(snapshot, disks, now_ns);
    // The process calls come before the batch, so the engine has received this snapshot's
    // processes when its rows arrive.
    for (const EngineProcessCall& p : feed.processes) {
      engine.ProcessProcessData(p.name, p.executable_path, p.cpu_percent, p.memory_mb, p.disk_rate, p.network_rate,
                                p.gpu_percent);
    }
    engine.ProcessTelemetryBatch(feed.batch);
    // Recording follows the engine calls, so a feed on which the engine threw is not recorded.
    // Both clocks are passed because the batch's steady time stamp alone cannot be placed on the
    // calendar.
    if (EngineFeedRecorder* recorder = EngineFeedRecorder::Active()) {
      recorder->Record(feed, std::chrono::steady_clock::now(), std::chrono::system_clock::now());
    }
    // The number is taken only after the hand-over, so a batch that ended in an exception does not
    // use one up.
    const std::int32_t n = NextBatchNumber();
    if (ShouldLogFeedBatch(n)) {
      VLOG_DEBUG(GRPC_SERVER,
                 "[CHE FEED] Telemetry batch #{} sent to CHE (components: CPU/GPU/Memory/Disk/Network/Processes)", n);
    }
  } catch (const std::exception& e) {
    // The error is logged and goes no further, so one failed batch does not end the caller's loop;
    // process calls already made are not undone.
    VLOG_ERROR(GRPC_SERVER, "[CHE] Error sending telemetry: {}", e.what());
  }
}

}  // namespace vantorix::service
