#include "Bridge/browser/grpc-server/engine_feed.h"

#include <atomic>
#include <chrono>
#include <exception>
#include <limits>

#include "Bridge/browser/grpc-server/engine_feed_recorder.h"
#include "Bridge/browser/grpc-server/grpc_server.h"
#include "Core/shared-utils/logger.h"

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
  std::int32_t n = g_batches_sent.load();
  std::int32_t next = 0;
  do {
    next = n == std::numeric_limits<std::int32_t>::max() ? 1 : n + 1;
  } while (!g_batches_sent.compare_exchange_weak(n, next));
  return next;
}

void Add(EngineFeed& feed, const char* type, const std::string& id, const char* metric, double value) {
  feed.batch.metrics.push_back(Row{type, id, metric, value});
}

}  // namespace

EngineFeed FlattenSnapshotForEngine(const TelemetrySnapshot& s, std::int64_t timestamp_ns) {
  EngineFeed feed;
  feed.batch.timestamp = timestamp_ns;
  if (s.has_cpu()) {
    const CpuTelemetry& cpu = s.cpu();
    const std::string overall = "Overall";
    Add(feed, "CPU", overall, "utilization_percent", cpu.utilization_percent());
    Add(feed, "CPU", overall, "temperature", cpu.temperature_celsius());
    Add(feed, "CPU", overall, "frequency", cpu.frequency_ghz());
    Add(feed, "CPU", overall, "power", cpu.power_watts());
    for (int i = 0; i < cpu.core_usages_size(); ++i) {
      Add(feed, "CPU", "Core" + std::to_string(i), "usage", cpu.core_usages(i));
    }
  }
  for (int i = 0; i < s.gpus_size(); ++i) {
    const GpuTelemetry& gpu = s.gpus(i);
    const std::string id = "GPU" + std::to_string(i);
    Add(feed, "GPU", id, "load_percent", gpu.utilization_percent());
    Add(feed, "GPU", id, "temperature", gpu.temperature_celsius());
    Add(feed, "GPU", id, "memory_used", static_cast<double>(gpu.vram_usage_mb()));
    Add(feed, "GPU", id, "clock_speed", gpu.core_clock_mhz());
    Add(feed, "GPU", id, "power", gpu.power_watts());
  }
  if (s.has_ram()) {
    const RamTelemetry& ram = s.ram();
    const std::string id = "RAM";
    Add(feed, "Memory", id, "utilization_percent", ram.utilization_percent());
    Add(feed, "Memory", id, "available_mb", static_cast<double>(ram.available_mb()));
    Add(feed, "Memory", id, "committed_mb", static_cast<double>(ram.committed_mb()));
    Add(feed, "Memory", id, "cached_mb", static_cast<double>(ram.cached_mb()));
  }
  for (const StorageTelemetry& disk : s.storage_devices()) {
    const std::string id = disk.device_id().empty() ? "DISK0" : disk.device_id();
    Add(feed, "Disk", id, "usage_percent", disk.usage_percent());
    Add(feed, "Disk", id, "read_speed", disk.read_speed_mbps());
    Add(feed, "Disk", id, "write_speed", disk.write_speed_mbps());
    Add(feed, "Disk", id, "io_throughput", disk.io_throughput_mbps());
    Add(feed, "Disk", id, "temperature", disk.temperature_celsius());
  }
  for (const NetworkTelemetry& adapter : s.network_adapters()) {
    // The adapter's name, not its id; an empty name stays empty (the engine
    // refuses such rows).
    const std::string& id = adapter.adapter_name();
    Add(feed, "Network", id, "throughput_mbps", adapter.throughput_mbps());
    Add(feed, "Network", id, "upload_mbps", adapter.upload_mbps());
    Add(feed, "Network", id, "download_mbps", adapter.download_mbps());
    Add(feed, "Network", id, "latency_ms", adapter.latency_ms());
  }
  for (const ProcessMetrics& p : s.top_processes()) {
    // memory_mb carries the MiB figure times 1024: the call gets megabytes,
    // the row the figure as it travels.
    feed.processes.push_back(EngineProcessCall{p.name(), std::string(), p.cpu_percent(),
                                               static_cast<double>(p.memory_mb()) / 1024.0, p.disk_io_mbps(),
                                               p.network_io_mbps(), p.gpu_percent()});
    Add(feed, "Process", p.name(), "cpu_percent", p.cpu_percent());
    Add(feed, "Process", p.name(), "memory_mb", static_cast<double>(p.memory_mb()));
    Add(feed, "Process", p.name(), "pid", static_cast<double>(p.pid()));
  }
  return feed;
}

bool ShouldLogFeedBatch(std::int32_t n) {
  if (n <= 0) return false;
  if (n <= 10) return true;
  if (n <= 100) return n % 10 == 0;
  return n % 50 == 0;
}

void HardwareMonitorServiceImpl::SendTelemetryToCHE(const TelemetrySnapshot& snapshot) {
  try {
    Vantorix::CHE::CHEEngine& engine = Vantorix::CHE::CHEEngine::GetInstance();
    const std::int64_t now_ns =
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
            .count();
    const EngineFeed feed = FlattenSnapshotForEngine(snapshot, now_ns);
    for (const EngineProcessCall& p : feed.processes) {
      engine.ProcessProcessData(p.name, p.executable_path, p.cpu_percent, p.memory_mb, p.disk_rate, p.network_rate,
                                p.gpu_percent);
    }
    engine.ProcessTelemetryBatch(feed.batch);
    if (EngineFeedRecorder* recorder = EngineFeedRecorder::Active()) {
      recorder->Record(feed, std::chrono::steady_clock::now(), std::chrono::system_clock::now());
    }
    const std::int32_t n = NextBatchNumber();
    if (ShouldLogFeedBatch(n)) {
      VLOG_DEBUG(GRPC_SERVER,
                 "[CHE FEED] Telemetry batch #{} sent to CHE (components: CPU/GPU/Memory/Disk/Network/Processes)", n);
    }
  } catch (const std::exception& e) {
    VLOG_ERROR(GRPC_SERVER, "[CHE] Error sending telemetry: {}", e.what());
  }
}

}  // namespace vantorix::service
