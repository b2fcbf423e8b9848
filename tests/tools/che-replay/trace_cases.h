#pragma once
// The traces recorded on a real machine (tests/fixtures/che/traces, see its
// README) and the targets each is held to. The one list the replay suite and
// the trace benchmark read.
//
// meets_targets says whether this tree's engine is expected to meet the
// targets on the trace: the suite checks the targets of the traces marked
// true and skips the others, naming why (`pending`).

#include <string>
#include <vector>

namespace Vantorix::CHE::replay {

enum class TraceKind {
  ordinary,  // no alarm and no early warning
  build,     // no alarm; an early warning at most, which says a compile runs
  fault,     // early warning within 2 min, alarm within 5 min, cleared within 10 min
};

struct TraceCase {
  const char* name = "";  // test and benchmark label
  const char* file = "";  // below tests/fixtures/che/traces
  TraceKind kind = TraceKind::ordinary;
  std::vector<std::string> components;  // the fault's component (prefixes of component_type)
  const char* process = "";             // the process the alarm must name; empty: none asked
  bool meets_targets = false;
  const char* pending = "";  // why not, when meets_targets is false
};

inline const std::vector<TraceCase>& TraceCases() {
  static const std::vector<TraceCase> cases = {
      {.name = "OrdinaryUse",
       .file = "ordinary_use.jsonl.gz",
       .kind = TraceKind::ordinary,
       .components = {},
       .meets_targets = true},
      {.name = "ProjectBuild",
       .file = "project_build.jsonl.gz",
       .kind = TraceKind::build,
       .components = {},
       .meets_targets = true},
      {.name = "CpuAllCores",
       .file = "cpu_all_cores.jsonl.gz",
       .kind = TraceKind::fault,
       .components = {"CPU"},
       .process = "stress-ng",
       .meets_targets = false,
       .pending = "the early warning (58 s) and the alarm (146 s) name stress-ng, but the trace ends 304 s after "
                  "the fault, inside the alarm's 600 s cooling, so its clearing is not in it"},
      {.name = "MemoryPressure",
       .file = "memory_pressure.jsonl.gz",
       .kind = TraceKind::fault,
       .components = {"Memory"},
       .meets_targets = false,
       .pending = "the recording holds no memory pressure: stress-ng's 2.9 GB of 24 GB came while the other builds "
                  "freed more, so memory use stayed at 25-54 % with 11 GB or more available, below every memory rule "
                  "(bottleneck above 60 %, threshold rule 70-90 %); the processor alarm it raises names stress-ng-vm"},
      {.name = "DiskSaturation",
       .file = "disk_saturation.jsonl.gz",
       .kind = TraceKind::fault,
       .components = {"Disk", "Storage"},
       .meets_targets = false,
       .pending = "the disk's pressure is a flag (50 past 100 MB/s, else 10) that never beats a busy processor in "
                  "the bottleneck choice nor reaches its proposal's reference of 80, and the feed has no queue "
                  "length or response time for the storage rule; the processor alarm it raises names stress-ng-hdd"},
  };
  return cases;
}

// Targets, in milliseconds from the fault's start or end.
inline constexpr long long kWarningWithinMs = 2 * 60 * 1000;
inline constexpr long long kAlarmWithinMs = 5 * 60 * 1000;
inline constexpr long long kClearedWithinMs = 10 * 60 * 1000;

}  // namespace Vantorix::CHE::replay
