#pragma once
// The SOFTWARE_MONITOR worker: a SoftwareMonitor created, used and destroyed
// on this thread, checking for software changes about every 30 s until the
// stop flag is set. A monitor that cannot be initialised or started ends the
// worker (logged); the other workers go on.

#include "Core/che/che_decision_manager.h"
#include "Core/service-engine/periodic_workers.h"
#include "Core/system-monitoring/software_monitor.h"

namespace Vantorix::SystemMonitoring {
class SystemMonitorThreadSafe;
}

namespace Vantorix {

// The engine's proposal for one of the monitor's: every field carried over,
// the signals as its reason codes.
CHE::ProposedEvent ToProposedEvent(const SystemMonitoring::PerformanceProposal& proposal);
// The worker's monitor surroundings: the hooks' clock, and the post-install
// proposals converted and handed to the hooks' proposal door.
SystemMonitoring::SoftwareMonitorEnvironment SoftwareMonitorEnvironmentFor(const WorkerHooks& hooks);

// wrapper must outlive the thread (StartServices joins it before leaving).
void SoftwareMonitorThread(SystemMonitoring::SystemMonitorThreadSafe& wrapper, const WorkerHooks& hooks);

}  // namespace Vantorix
