#pragma once
// Processor-time and clock counters (in place of the "\Processor(...)\% Processor
// Time" and "\Processor Information(...)\Processor Frequency" counters).
//
// Rate counters need two collections: a usage is the busy share of the time
// between the last two Collect calls, 0 before the second. Clocks are the
// current cpufreq reading at the last collection.
// Thread safety: all members may be called from any thread.

#include <memory>
#include <optional>
#include <vector>

namespace vantorix::platform {

class ProcessorCounterQuery {
 public:
  // Null when SysPath("proc/stat") cannot be read.
  static std::unique_ptr<ProcessorCounterQuery> Open();
  virtual ~ProcessorCounterQuery() = default;

  // One collection of every counter; false when proc/stat could not be read
  // (the previous values stay).
  virtual bool Collect() = 0;

  // Percent of all processors, 0..100.
  virtual double TotalUsagePercent() const = 0;
  // Percent of one logical processor; nullopt when that processor has no
  // counter (not present in proc/stat).
  virtual std::optional<double> CpuUsagePercent(int cpu) const = 0;
  // MHz; nullopt when the processor reports no clock.
  virtual std::optional<double> CpuFrequencyMhz(int cpu) const = 0;
};

}  // namespace vantorix::platform
