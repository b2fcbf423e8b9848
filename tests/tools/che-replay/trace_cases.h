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
  fault,     // early warning within 2 min, alarm within 5 min, cleared within 6 min
};

struct TraceCase {
  const char* name = "";  // test and benchmark label
  const char* file = "";  // below tests/fixtures/che/traces
  TraceKind kind = TraceKind::ordinary;
  std::vector<std::string> components;  // the fault's component (prefixes of component_type)
  const char* process = "";             // the process the alarm must name; empty: none asked
  // The alarm may name no process instead (never another one): a load that
  // no listed process carries.
  bool or_none = false;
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
       .meets_targets = true},
      {.name = "MemoryPressure",
       .file = "memory_pressure.jsonl.gz",
       .kind = TraceKind::fault,
       .components = {"Memory"},
       .process = "stress-ng-vm",
       .meets_targets = true},
      {.name = "DiskSaturation",
       .file = "disk_saturation.jsonl.gz",
       .kind = TraceKind::fault,
       .components = {"Disk", "Storage"},
       .process = "stress-ng-hdd",
       .meets_targets = true},
      {.name = "MemoryIdleHog",
       .file = "memory_idle_hog.jsonl.gz",
       .kind = TraceKind::fault,
       .components = {"Memory"},
       .process = "python3",
       .meets_targets = true},
      {.name = "ProcessStorm",
       .file = "process_storm.jsonl.gz",
       .kind = TraceKind::fault,
       .components = {"CPU"},
       .process = "sh",
       .or_none = true,
       .meets_targets = true},
      {.name = "DiskBursts",
       .file = "disk_bursts.jsonl.gz",
       .kind = TraceKind::ordinary,
       .components = {},
       .meets_targets = true},
      {.name = "DiskFaultEnds",
       .file = "disk_fault_ends.jsonl.gz",
       .kind = TraceKind::fault,
       .components = {"Disk", "Storage"},
       .process = "stress-ng-hdd",
       .or_none = true,
       .meets_targets = true},
      {.name = "MemorySlowLeak",
       .file = "memory_slow_leak.jsonl.gz",
       .kind = TraceKind::fault,
       .components = {"Memory"},
       .process = "memory-grow",
       .meets_targets = true},
      {.name = "MemoryHeldHigh",
       .file = "memory_held_high.jsonl.gz",
       .kind = TraceKind::ordinary,
       .components = {},
       .meets_targets = true},
  };
  return cases;
}

// Targets, in milliseconds from the fault's start or end.
inline constexpr long long kWarningWithinMs = 2 * 60 * 1000;
inline constexpr long long kAlarmWithinMs = 5 * 60 * 1000;
inline constexpr long long kClearedWithinMs = 6 * 60 * 1000;

}  // namespace Vantorix::CHE::replay
