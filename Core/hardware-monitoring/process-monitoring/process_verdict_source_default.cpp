#include "Core/hardware-monitoring/process-monitoring/process_verdict_source.h"

namespace vantorix::hardware {

// No security checker is built into this library yet: records stay "SAFE".
std::unique_ptr<ProcessVerdictSource> CreateProcessVerdictSource() { return nullptr; }

}  // namespace vantorix::hardware
