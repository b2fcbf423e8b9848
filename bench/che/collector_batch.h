/*
 * Builds the fixed input that several engine benchmarks hand over again and again. Its values come
 * from constants and loop counters alone, so each call gives the same rows in the same order and
 * runs stay comparable. A small lambda appends each row to the batch, which is returned by value.
 */
#pragma once
// A collector batch in the feed's vocabulary, 70 rows: the processor with
// nine cores, one graphics adapter, memory, two disks, two adapters and the
// ten top processes.

#include <string>
#include <utility>

#include "Core/che/che_engine.h"

namespace Vantorix::bench {

// The rows add up as 4 + 9 processor, 5 graphics, 4 memory, 2 × 5 disk, 2 × 4 network and 10 × 3
// process, 70 in all. Benchmark names carry that number, so keep the sum when changing rows.
inline CHE::CHEEngine::TelemetryBatch CollectorBatch() {
  CHE::CHEEngine::TelemetryBatch batch;
  auto add = [&](const char* type, std::string id, const char* metric, double value) {
    batch.metrics.push_back({type, std::move(id), metric, value});
  };
  add("CPU", "Overall", "utilization_percent", 23.5);
  add("CPU", "Overall", "temperature", 54.0);
  add("CPU", "Overall", "frequency", 3.6);
  add("CPU", "Overall", "power", 35.0);
  for (int i = 0; i < 9; ++i) add("CPU", "Core" + std::to_string(i), "usage", 10.0 + i);
  add("GPU", "GPU0", "load_percent", 40.0);
  add("GPU", "GPU0", "temperature", 61.0);
  add("GPU", "GPU0", "memory_used", 2048.0);
  add("GPU", "GPU0", "clock_speed", 1800.0);
  add("GPU", "GPU0", "power", 95.0);
  add("Memory", "RAM", "utilization_percent", 48.0);
  add("Memory", "RAM", "available_mb", 8192.0);
  add("Memory", "RAM", "committed_mb", 9000.0);
  add("Memory", "RAM", "cached_mb", 3000.0);
  for (const char* disk : {"/", "/home"}) {
    for (const char* m : {"usage_percent", "read_speed", "write_speed", "io_throughput", "temperature"}) {
      add("Disk", disk, m, 12.0);
    }
  }
  for (const char* adapter : {"eth0", "wlan0"}) {
    for (const char* m : {"throughput_mbps", "upload_mbps", "download_mbps", "latency_ms"})
      add("Network", adapter, m, 3.0);
  }
  for (int p = 0; p < 10; ++p) {
    const std::string name = "process" + std::to_string(p);
    add("Process", name, "cpu_percent", 1.0 + p);
    add("Process", name, "memory_mb", 262144.0);
    add("Process", name, "pid", 1000.0 + p);
  }
  return batch;
}

}  // namespace Vantorix::bench
