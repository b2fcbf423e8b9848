#pragma once
// The SOFTWARE_MONITOR worker: a SoftwareMonitor created, used and destroyed
// on this thread, checking for software changes about every 30 s until the
// stop flag is set. A monitor that cannot be initialised or started ends the
// worker (logged); the other workers go on.

#include "Core/service-engine/periodic_workers.h"

namespace Vantorix::SystemMonitoring {
class SystemMonitorThreadSafe;
}

namespace Vantorix {

// wrapper must outlive the thread (StartServices joins it before leaving).
void SoftwareMonitorThread(SystemMonitoring::SystemMonitorThreadSafe& wrapper, const WorkerHooks& hooks);

}  // namespace Vantorix
