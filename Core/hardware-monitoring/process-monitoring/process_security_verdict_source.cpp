#include <exception>
#include <memory>

#include "Core/hardware-monitoring/process-monitoring/process_security_checker.h"
#include "Core/hardware-monitoring/process-monitoring/process_security_heuristics.h"
#include "Core/hardware-monitoring/process-monitoring/process_verdict_source.h"
#include "Core/shared-utils/logger.h"

namespace vantorix::hardware {
namespace {

// The process table's verdicts: the heuristics on every record, the slow
// checks on the checker's worker.
class SecurityVerdictSource final : public ProcessVerdictSource {
 public:
  void Analyze(ProcessInfo& record) override {
    try {
      AnalyzeProcessSecurity(record, &checker_);
    } catch (const std::exception& e) {
      VLOG_ERROR(Vantorix::SENSORS, "[ProcessMonitor] Security analysis failed: {}", e.what());
    }
  }
  void Stop() override {
    try {
      checker_.Stop();
    } catch (const std::exception& e) {
      VLOG_ERROR(Vantorix::SENSORS, "[ProcessMonitor] Stopping the security checker failed: {}", e.what());
    }
  }

 private:
  ProcessSecurityChecker checker_;
};

}  // namespace

std::unique_ptr<ProcessVerdictSource> CreateProcessVerdictSource() { return std::make_unique<SecurityVerdictSource>(); }

}  // namespace vantorix::hardware
