#pragma once
// The collector's feed to the analysis engine: one snapshot flattened into
// the rows of one engine batch, with one per-process call per top process.
//
// The component types and metric names written here come from the engine's
// own list (Core/che/metric_names.h): the names it reads and keeps its
// baselines, models and decision records under. Graphics adapters are numbered by their place in the
// snapshot (GPU0, GPU1, ...), so a second adapter never folds into the
// first one's baselines; the first keeps GPU0, as stored state expects.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "Core/che/engine_records.h"
#include "Core/hardware-monitoring/process-monitoring/process_info.h"
#include "proto/messages_fwd.h"

namespace vantorix::service {

// The arguments of one CHEEngine::ProcessProcessData call.
struct EngineProcessCall {
  std::string name;
  std::string executable_path;  // always empty: the feed does not pass it
  double cpu_percent = 0.0;
  double memory_mb = 0.0;  // megabytes: the snapshot's figure divided by 1024
  double disk_rate = 0.0;
  double network_rate = 0.0;
  double gpu_percent = 0.0;
};

struct EngineFeed {
  Vantorix::CHE::TelemetryBatch batch;
  std::vector<EngineProcessCall> processes;  // in the snapshot's order
};

// The figures of one disk's rows in an engine batch.
struct EngineDiskFigures {
  std::string device_id;  // as the storage list names the disk; empty: "DISK0"
  double usage_percent = 0;
  double read_speed_mbps = 0;
  double write_speed_mbps = 0;
  double io_throughput_mbps = 0;
  double temperature_celsius = 0;
  double queue_length = 0;          // requests in flight
  double response_time_ms = 0;      // mean time of one request
  double active_time_percent = 0;   // share of the interval the disk was busy
  double average_queue_length = 0;  // mean requests in flight over the interval
};

// A snapshot disk's figures as its own reading gives them; the mean queue by
// Little's law (requests a second times the mean time one took).
EngineDiskFigures DiskFiguresOfSnapshot(const StorageTelemetry& disk);

// The rows and calls of one snapshot, in the feed's order: processor, cores,
// graphics, memory, storage, network, processes. A part that is absent adds
// nothing; the batch carries the given steady-clock time stamp. The storage
// rows are the given disks' figures.
EngineFeed FlattenSnapshotForEngine(const TelemetrySnapshot& snapshot, const std::vector<EngineDiskFigures>& disks,
                                    std::int64_t timestamp_ns);
// The same with the storage rows of the snapshot's own disks.
EngineFeed FlattenSnapshotForEngine(const TelemetrySnapshot& snapshot, std::int64_t timestamp_ns);

// Processes the engine is fed from each view.
inline constexpr std::uint64_t kFeedCpuProcesses = 10;
inline constexpr std::uint64_t kFeedDiskProcesses = 5;
inline constexpr std::uint64_t kFeedMemoryProcesses = 5;

// The processes the engine is fed, in this order: the ten of the processor's
// view that take the most with their reaped children (own share plus
// children's), then each process of the disk's and then of the memory's top
// list not already in it. A program that keeps the disk busy or holds the
// memory uses little processor time, one that starts short-lived programs
// shows little of its own (a storm of fifteen shell loops each starting
// /bin/true sat below a test program in the processor's own order), and the
// engine can name as a finding's culprit only a process it was fed. Each
// process is fed with its own processor share plus its children's: work done
// by programs it started that the list never saw is work it caused.
std::vector<hardware::ProcessInfo> FeedProcesses(const std::vector<hardware::ProcessInfo>& cpu_view,
                                                 const std::vector<hardware::ProcessInfo>& disk_top,
                                                 const std::vector<hardware::ProcessInfo>& memory_top = {});

// Whether the n-th batch handed over is logged: the first ten, every tenth
// up to 100, then every fiftieth.
bool ShouldLogFeedBatch(std::int32_t n);

}  // namespace vantorix::service
