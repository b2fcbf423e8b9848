// ProcessTelemetryBatch of a 70-metric batch on the calling thread: the
// collector's whole cost of handing a batch to the engine. The engine runs
// (its worker drains the queue meanwhile, as in the service) with the
// engine category at the template's TRACE, below a temporary platform root.

#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <string>

#include <benchmark/benchmark.h>

#include "Core/che/che_engine.h"
#include "Core/shared-utils/logger.h"
#include "Core/shared-utils/program_data.h"
#include "Platform/paths.h"

namespace {

using namespace Vantorix;

// A collector batch: CPU with 16 cores, one GPU, memory, two disks, two
// adapters, the motherboard and ten processes.
CHE::CHEEngine::TelemetryBatch CollectorBatch() {
  CHE::CHEEngine::TelemetryBatch batch;
  auto add = [&](const char* type, std::string id, const char* metric, double value) {
    batch.metrics.push_back({type, std::move(id), metric, value});
  };
  add("CPU", "Overall", "utilization_percent", 23.5);
  add("CPU", "Overall", "temperature", 54.0);
  add("CPU", "Overall", "frequency_hz", 3.6e9);
  add("CPU", "Overall", "power_watts", 35.0);
  for (int i = 0; i < 16; ++i) add("CPU", "Core" + std::to_string(i), "utilization_percent", 10.0 + i);
  for (const char* m : {"load_percent", "temperature", "memory_used", "memory_total", "power_watts"}) {
    add("GPU", "GPU0", m, 40.0);
  }
  for (const char* m : {"utilization_percent", "used_bytes", "available_bytes", "total_bytes"}) {
    add("Memory", "RAM", m, 8.0e9);
  }
  for (const char* disk : {"/", "/home"}) {
    for (const char* m : {"read_speed", "write_speed", "utilization_percent", "temperature", "free_bytes"}) {
      add("Disk", disk, m, 12.0);
    }
  }
  for (const char* adapter : {"eth0", "wlan0"}) {
    for (const char* m : {"download_mbps", "upload_mbps", "bytes_received", "bytes_sent"})
      add("Network", adapter, m, 3.0);
  }
  add("Motherboard", "Board", "fan_speed", 1200.0);
  add("Motherboard", "Board", "power_watts", 90.0);
  for (int p = 0; p < 10; ++p) {
    for (const char* m : {"cpu_percent", "memory_used", "pid"}) add("Process", "proc" + std::to_string(p), m, 1.0 + p);
  }
  return batch;
}

void ProcessTelemetryBatch70(benchmark::State& state) {
  const auto engine = CHE::CHEEngine::CreateForTesting();
  engine->Start();
  const CHE::CHEEngine::TelemetryBatch batch = CollectorBatch();
  for (auto _ : state) {
    engine->ProcessTelemetryBatch(batch);
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(batch.metrics.size()));
  state.counters["metrics_per_batch"] = static_cast<double>(batch.metrics.size());
  engine->WaitUntilDrained(std::chrono::minutes(5));
  engine->Stop();
}
BENCHMARK(ProcessTelemetryBatch70)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
  char pattern[] = "/tmp/vantorix-bench-XXXXXX";
  const std::filesystem::path root = ::mkdtemp(pattern);
  vantorix::platform::SetPlatformRoot(root);
  Logger::GetInstance().SetLogDirectory(DataFolder());
  // The template leaves the engine category at TRACE.
  Logger::GetInstance().SetCategoryLevel(CHE_ENGINE, LogLevel::TRACE);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::error_code ignored;
  std::filesystem::remove_all(root, ignored);
  return 0;
}
