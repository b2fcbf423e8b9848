#pragma once
// Cheap security tests run on every process record at every refresh: the
// process name and executable path only, no file or system access. The first
// test that fires puts the path on the background checker's queue and marks
// the record "CHECKING"; once the checker has a verdict for the path, that
// verdict replaces the tests.

#include <cstdint>
#include <string>

#include "Core/hardware-monitoring/process-monitoring/process_info.h"

namespace vantorix::hardware {

class ProcessSecurityChecker;

// The reason text of the first test that fires, or empty when none does.
// key is the check key (see SecurityCheckKey); exposed for the tests.
std::string FirstSecurityHeuristicReason(const std::string& name, const std::string& key);

// The check key of a record: the executable path, or for a service host the
// first hosted service's DLL path (the text after the first ": " up to the
// first line feed).
std::string SecurityCheckKey(const std::string& name, const std::string& executable_path);

// Fills security_status ("SAFE", "CHECKING" or the cached verdict) and, when a
// test fires, security_reason. checker may be null.
void AnalyzeProcessSecurity(std::uint32_t pid, const std::string& name, const std::string& executable_path,
                            std::string& security_status, std::string& security_reason,
                            ProcessSecurityChecker* checker);

// Same, on a process record in place.
inline void AnalyzeProcessSecurity(ProcessInfo& record, ProcessSecurityChecker* checker) {
  AnalyzeProcessSecurity(record.pid, record.name, record.executable_path, record.security_status,
                         record.security_reason, checker);
}

}  // namespace vantorix::hardware
