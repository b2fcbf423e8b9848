#pragma once
// Processor topology (SysPath("sys/devices/system/cpu")), in place of
// GetSystemInfo and GetLogicalProcessorInformationEx: logical processors,
// physical cores with their logical processors, and the caches.
// Thread safety: stateless.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace vantorix::platform {

struct CpuCore {
  int package_id = 0;
  int core_id = 0;
  std::vector<int> cpus;  // its logical processors, ascending; cpus[0] stands for the core
};

struct CpuCache {
  int level = 0;
  std::string type;  // "Data", "Instruction", "Unified"
  std::uint64_t size_kb = 0;
};

struct CpuTopology {
  int logical_processors = 0;    // online logical processors
  std::vector<CpuCore> cores;    // ordered by their first logical processor; empty when unknown
  std::vector<CpuCache> caches;  // of logical processor 0
};

CpuTopology ReadCpuTopology();

// Processor power management (in place of GetPwrCapabilities): whether the
// clock can be throttled, and the lowest clock as a percentage of the highest.
struct CpuPowerCapabilities {
  bool processor_throttle = false;
  int min_throttle_percent = 0;
};

// nullopt when the processor reports no frequency scaling at all.
std::optional<CpuPowerCapabilities> ReadCpuPowerCapabilities();

}  // namespace vantorix::platform
