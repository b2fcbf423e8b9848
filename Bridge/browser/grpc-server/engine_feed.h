#pragma once
// The collector's feed to the analysis engine: one snapshot flattened into
// the rows of one engine batch, with one per-process call per top process.
//
// The component types and metric names written here come from the engine's
// own list (Core/che/metric_names.h): the names it reads and keeps its
// baselines, models and decision records under. Graphics adapters are numbered by their place in the
// snapshot (GPU0, GPU1, ...), so a second adapter never folds into the
// first one's baselines; the first keeps GPU0, as stored state expects.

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

// The rows and calls of one snapshot, in the feed's order: processor, cores,
// graphics, memory, storage, network, processes. A part that is absent adds
// nothing; the batch carries the given steady-clock time stamp.
EngineFeed FlattenSnapshotForEngine(const TelemetrySnapshot& snapshot, std::int64_t timestamp_ns);

// Processes of the disk view the engine is fed beside the processor's top ten.
inline constexpr std::uint64_t kFeedDiskProcesses = 5;

// The processes the engine is fed, in this order: the processor's top list,
// then each process of the disk's top list not already in it. A program that
// keeps the disk busy uses little processor time, and the engine can name as
// the culprit of a disk finding only a process it was fed.
std::vector<hardware::ProcessInfo> FeedProcesses(std::vector<hardware::ProcessInfo> cpu_top,
                                                 const std::vector<hardware::ProcessInfo>& disk_top);

// Whether the n-th batch handed over is logged: the first ten, every tenth
// up to 100, then every fiftieth.
bool ShouldLogFeedBatch(std::int32_t n);

}  // namespace vantorix::service
