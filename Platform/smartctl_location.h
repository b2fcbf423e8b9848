#pragma once
// Where smartctl of smartmontools may be, in the order to try: beside the
// service executable (a copy the installation ships), then where Debian's
// package puts it. Only absolute paths; whether one may be run is the
// caller's test (executable_trust.h). Thread-safe; never throws.

#include <filesystem>
#include <vector>

namespace vantorix::platform {

// The executable's folder + "smartctl", "/usr/sbin/smartctl", "/usr/bin/smartctl".
std::vector<std::filesystem::path> SmartctlCandidates();

}  // namespace vantorix::platform
