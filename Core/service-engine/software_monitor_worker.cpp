/*
 * Runs the software monitor on a worker thread: builds it with an environment derived from the
 * worker hooks, initialises and starts it, then asks it for changes about every 30 s until the
 * stop flag is set. Proposals the monitor makes travel the other way, through a callback that
 * converts them to the analysis engine's event type and passes them to the submit hook. Setup
 * failures end the thread early, while a standard exception during a check costs only that check.
 */
#include "Core/service-engine/software_monitor_worker.h"

#include <exception>
#include <memory>

#include "Core/shared-utils/logger.h"
#include "Core/shared-utils/service_flags.h"
#include "Core/system-monitoring/software_monitor.h"
#include "Core/system-monitoring/system_monitor_thread_safe.h"

namespace Vantorix {
namespace {

using SystemMonitoring::SoftwareMonitor;
using namespace std::chrono_literals;

// Thirty seconds, left as soon as a stop is under way (the sleep ends at
// once when the workers are woken).
void WaitForNextCheck(const WorkerHooks& hooks) {
  if (!ShouldStop()) hooks.sleep(30s);
}

// Initialise, then start; false (logged) when either throws.
bool Prepare(SoftwareMonitor& monitor) {
  // The two steps have separate handlers so the log tells which one failed; Start is not attempted
  // after a failed Initialize.
  try {
    monitor.Initialize();
    VLOG_INFO(SERVICE_MAIN, "[SOFTWARE_MONITOR] Monitor initialized");
  } catch (const std::exception& e) {
    VLOG_ERROR(SERVICE_MAIN, "[SOFTWARE_MONITOR] CRITICAL: Failed to initialize: {}", e.what());
    return false;
  } catch (...) {
    VLOG_ERROR(SERVICE_MAIN, "[SOFTWARE_MONITOR] CRITICAL: Unknown error during initialization");
    return false;
  }
  try {
    monitor.Start();
    VLOG_INFO(SERVICE_MAIN, "[SOFTWARE_MONITOR] Monitoring started");
  } catch (const std::exception& e) {
    VLOG_ERROR(SERVICE_MAIN, "[SOFTWARE_MONITOR] CRITICAL: Failed to start monitoring: {}", e.what());
    return false;
  } catch (...) {
    VLOG_ERROR(SERVICE_MAIN, "[SOFTWARE_MONITOR] CRITICAL: Unknown error starting monitoring");
    return false;
  }
  return true;
}

// Swallows and logs every exception, so a failing Stop cannot keep the thread from leaving its
// loop and destroying the monitor.
void StopMonitor(SoftwareMonitor& monitor) {
  try {
    monitor.Stop();
    VLOG_INFO(SERVICE_MAIN, "[SOFTWARE_MONITOR] Monitoring stopped cleanly");
  } catch (const std::exception& e) {
    VLOG_ERROR(SERVICE_MAIN, "[SOFTWARE_MONITOR] ERROR stopping monitor: {}", e.what());
  } catch (...) {
    VLOG_ERROR(SERVICE_MAIN, "[SOFTWARE_MONITOR] Unknown error stopping monitor");
  }
}

}  // namespace

// Copies field by field between two separate types, and some names differ: reference_value becomes
// reference, signals becomes reason_codes and time_to_live_seconds becomes ttl_s. A field added to
// both types reaches the engine only if it is also copied here.
CHE::ProposedEvent ToProposedEvent(const SystemMonitoring::PerformanceProposal& p) {
  CHE::ProposedEvent event;
  event.kind = p.kind;
  event.component_type = p.component_type;
  event.component_id = p.component_id;
  event.metric_name = p.metric_name;
  event.units = p.unit;
  event.value = p.value;
  event.reference = p.reference_value;
  event.confidence = p.confidence;
  event.severity = p.severity;
  event.summary = p.summary;
  event.evidence = p.evidence;
  event.reason_codes = p.signals;
  event.source = p.source;
  event.timestamp = p.timestamp;
  event.ttl_s = p.time_to_live_seconds;
  return event;
}

SystemMonitoring::SoftwareMonitorEnvironment SoftwareMonitorEnvironmentFor(const WorkerHooks& hooks) {
  SystemMonitoring::SoftwareMonitorEnvironment environment;
  environment.clock = hooks.clock;
  // With an empty hook the environment keeps its own default callback; wrapping the empty function
  // would throw std::bad_function_call on the first proposal.
  if (hooks.submit_proposal) {
    // Captures a copy of the hook, so the callback does not depend on the lifetime of hooks. The
    // clock above is only a pointer and must outlive the monitor. The engine's decision is
    // dropped.
    environment.submit_proposal = [submit = hooks.submit_proposal](const SystemMonitoring::PerformanceProposal& p) {
      submit(ToProposedEvent(p));
    };
  }
  return environment;
}

void SoftwareMonitorThread(SystemMonitoring::SystemMonitorThreadSafe& wrapper, const WorkerHooks& hooks) {
  VLOG_INFO(SERVICE_MAIN, "[SOFTWARE_MONITOR] Thread started");
  std::unique_ptr<SoftwareMonitor> monitor;
  try {
    monitor = std::make_unique<SoftwareMonitor>(&wrapper, SoftwareMonitorEnvironmentFor(hooks));
    VLOG_INFO(SERVICE_MAIN, "[SOFTWARE_MONITOR] Monitor object created");
    if (!Prepare(*monitor)) {
      monitor.reset();
      return;
    }
    while (true) {
      // Tested at the top of each pass, so a stop that cuts the sleep short leads to StopMonitor
      // without another check.
      if (StopFlag().load()) {
        StopMonitor(*monitor);
        break;
      }
      try {
        const auto changes = monitor->CheckForChanges();
        if (!changes.empty())
          VLOG_INFO(SERVICE_MAIN, "[SOFTWARE_MONITOR] Detected {} software changes", changes.size());
      } catch (const std::exception& e) {
        // The next check follows after the usual wait. Anything that is not a std::exception
        // passes this handler and ends the loop through the outer one.
        VLOG_ERROR(SERVICE_MAIN, "[SOFTWARE_MONITOR] ERROR: {}", e.what());
      }
      WaitForNextCheck(hooks);
    }
  } catch (const std::exception& e) {
    VLOG_ERROR(SERVICE_MAIN, "[SOFTWARE_MONITOR] FATAL: Thread exception: {}", e.what());
  } catch (...) {
    VLOG_ERROR(SERVICE_MAIN, "[SOFTWARE_MONITOR] FATAL: Unknown thread exception");
  }
  // The monitor never outlives its thread; its destructor joins its own checks.
  try {
    monitor.reset();
  } catch (...) {
  }
}

}  // namespace Vantorix
