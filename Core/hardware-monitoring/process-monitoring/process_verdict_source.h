#pragma once
// The seam between the process table and the security verdicts.
//
// ProcessMonitor builds every ProcessInfo with security_status "SAFE" and an
// empty reason, then hands it to its verdict source, which may change both
// (queueing slow checks on its own worker). The source is created by
// CreateProcessVerdictSource() in the monitor's constructor and stopped in its
// Shutdown; when the factory returns nothing, every record stays "SAFE".
//
// The security checker provides the factory's definition
// (process_security_verdict_source.cpp).

#include <memory>

#include "Core/hardware-monitoring/process-monitoring/process_info.h"

namespace vantorix::hardware {

class ProcessVerdictSource {
 public:
  virtual ~ProcessVerdictSource() = default;
  // Called once per record and refresh on the refreshing thread; must be cheap
  // (no file or process access) and must not throw.
  virtual void Analyze(ProcessInfo& record) = 0;
  // Stops background work; idempotent. The object stays until destroyed.
  virtual void Stop() = 0;
};

std::unique_ptr<ProcessVerdictSource> CreateProcessVerdictSource();

}  // namespace vantorix::hardware
