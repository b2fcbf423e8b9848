#include <algorithm>
#include <exception>
#include <memory>

#include "Core/hardware-monitoring/process-monitoring/process_security_checker.h"
#include "Core/hardware-monitoring/process-monitoring/process_security_heuristics.h"
#include "Core/hardware-monitoring/process-monitoring/process_verdict_source.h"
#include "Core/shared-utils/config_manager.h"
#include "Core/shared-utils/logger.h"

namespace vantorix::hardware {
namespace {

// The malware-hash registry's DNS zone from the configuration key
// MALWARE_HASH_DNS_ZONE; absent or empty keeps the lookup off, so no digest of
// a local file leaves the machine unless the owner asks for it.
SecurityCheckSettings SettingsFromConfiguration() {
  SecurityCheckSettings settings;
  const auto zone = Vantorix::ConfigManager::GetInstance().GetValue("MALWARE_HASH_DNS_ZONE");
  if (!zone || zone->empty()) return settings;
  const bool valid =
      zone->size() <= 190 && std::all_of(zone->begin(), zone->end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.';
      });
  if (!valid) {
    VLOG_WARN(Vantorix::SENSORS, "[SECURITY API] Ignoring an invalid MALWARE_HASH_DNS_ZONE value");
    return settings;
  }
  settings.malware_hash_zone = *zone;
  return settings;
}

// The process table's verdicts: the heuristics on every record, the slow
// checks on the checker's worker.
class SecurityVerdictSource final : public ProcessVerdictSource {
 public:
  SecurityVerdictSource() : checker_(SettingsFromConfiguration()) {}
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
