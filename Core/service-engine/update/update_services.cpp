// Stopping and starting the product's services around an update, through the
// service manager (Platform/service_control.h), with a progress watcher per
// service and the forced end of a service that does not stop in time.

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <stop_token>
#include <thread>

#include <fmt/format.h>

#include "Core/service-engine/update/install_names.h"
#include "Core/service-engine/update/update_manager.h"
#include "Core/shared-utils/logger.h"
#include "Platform/service_control.h"

namespace Vantorix {
namespace {

namespace platform = vantorix::platform;
using Clock = std::chrono::steady_clock;

// The watcher's pause between looks at the clock. A record goes out on the first tick at least
// kWatcherReport after the previous one, so the spacing can exceed a second by about a tick.
constexpr std::chrono::milliseconds kWatcherTick{200};
constexpr std::chrono::seconds kWatcherReport{1};
constexpr std::chrono::milliseconds kStartPoll{200};
constexpr std::chrono::milliseconds kForcedEndWait{5000};

// Follows the service's own wait hint, held to 100 to 1000 ms: a hint of 20 gives 100, one of
// 30000 gives 1000, and 0 gives the default of 200.
std::chrono::milliseconds StopPollInterval(std::uint32_t wait_hint_ms) {
  if (wait_hint_ms == 0) return std::chrono::milliseconds(200);
  return std::chrono::milliseconds(std::clamp<std::uint32_t>(wait_hint_ms, 100, 1000));
}

// Asks the service to stop, polls until it has stopped or the timeout passes, then ends its
// process and looks once more. True means stopped or not installed. The timeout covers only the
// polling; the forced end gets kForcedEndWait on top of it.
bool StopServiceInternal(const std::string& name, std::chrono::milliseconds timeout) {
  platform::ServiceStatusProcess status;
  std::uint32_t rc = platform::QueryServiceStatus(name, &status);
  if (rc == platform::kErrorServiceDoesNotExist) {
    VLOG_WARN(SERVICE_ENGINE, "Service {} does not exist; treating as stopped", name);
    return true;
  }
  if (rc != platform::kErrorSuccess) {
    VLOG_ERROR(SERVICE_ENGINE, "QueryServiceStatusEx failed for {} ({})", name, rc);
    return false;
  }
  if (status.status.current_state == platform::kServiceStopped) return true;
  int pid = status.process_id;
  platform::ServiceStatus after;
  rc = platform::ControlService(name, platform::kServiceControlStop, &after);
  // The service ended between the query and the stop request, which is the state wanted.
  if (rc == platform::kErrorServiceNotActive) return true;
  if (rc != platform::kErrorSuccess) {
    VLOG_ERROR(SERVICE_ENGINE, "ControlService failed for {} ({})", name, rc);
    return false;
  }
  std::uint32_t wait_hint = after.wait_hint_ms;
  const auto deadline = Clock::now() + timeout;
  for (;;) {
    // Tested before the sleep, so a stop seen by the query after the last sleep still counts. A
    // timeout of zero goes straight to the forced end without a poll.
    if (Clock::now() >= deadline) {
      if (pid != 0) {
        VLOG_WARN(SERVICE_ENGINE, "Service {} did not stop within {} ms; terminating PID {}", name, timeout.count(),
                  pid);
        const std::uint32_t ended = platform::EndServiceProcess(name, pid, kForcedEndWait);
        if (ended == platform::kErrorAccessDenied) {
          VLOG_ERROR(SERVICE_ENGINE, "Failed to open process {} for termination ({})", pid, ended);
        }
        // The service manager's fresh answer decides, not the result of the forced end, so a
        // process that ended by itself in the meantime also counts as stopped.
        if (platform::QueryServiceStatus(name, &status) == platform::kErrorSuccess &&
            status.status.current_state == platform::kServiceStopped) {
          return true;
        }
      }
      VLOG_ERROR(SERVICE_ENGINE, "Service {} did not stop as requested", name);
      return false;
    }
    // Sleeps for the poll interval or the time left, whichever is shorter. The extra millisecond
    // makes up for the cast dropping fractions: with 0.4 ms left the cast alone would give 0 and
    // the loop would spin until the deadline.
    std::this_thread::sleep_for(std::min(
        StopPollInterval(wait_hint),
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now() + std::chrono::milliseconds(1))));
    rc = platform::QueryServiceStatus(name, &status);
    if (rc != platform::kErrorSuccess) {
      VLOG_ERROR(SERVICE_ENGINE, "QueryServiceStatusEx failed during stop for {} ({})", name, rc);
      return false;
    }
    if (status.status.current_state == platform::kServiceStopped) return true;
    // A zero id does not replace the last known one, which the forced end still needs.
    if (status.process_id != 0) pid = status.process_id;
    wait_hint = status.status.wait_hint_ms;
  }
}

// True means running or not installed. Unlike the stop, a timeout here has no forced step: the
// service is left in whatever state it has reached.
bool StartServiceInternal(const std::string& name, std::chrono::milliseconds timeout) {
  platform::ServiceStatusProcess status;
  std::uint32_t rc = platform::QueryServiceStatus(name, &status);
  if (rc == platform::kErrorServiceDoesNotExist) {
    VLOG_WARN(SERVICE_ENGINE, "Service {} does not exist; skipping start", name);
    return true;
  }
  if (rc != platform::kErrorSuccess) {
    VLOG_ERROR(SERVICE_ENGINE, "QueryServiceStatusEx failed for {} ({})", name, rc);
    return false;
  }
  if (status.status.current_state == platform::kServiceRunning) return true;
  rc = platform::StartService(name);
  if (rc == platform::kErrorServiceAlreadyRunning) return true;
  if (rc != platform::kErrorSuccess) {
    VLOG_ERROR(SERVICE_ENGINE, "StartServiceW failed for {} ({})", name, rc);
    return false;
  }
  const auto deadline = Clock::now() + timeout;
  for (;;) {
    if (Clock::now() >= deadline) {
      VLOG_ERROR(SERVICE_ENGINE, "Service {} failed to reach RUNNING state", name);
      return false;
    }
    // Sleeps a full poll even when less time is left, so the wait can run past the deadline by
    // about kStartPoll; a RUNNING state read then still counts.
    std::this_thread::sleep_for(kStartPoll);
    rc = platform::QueryServiceStatus(name, &status);
    if (rc != platform::kErrorSuccess) {
      VLOG_ERROR(SERVICE_ENGINE, "QueryServiceStatusEx failed during start for {} ({})", name, rc);
      return false;
    }
    if (status.status.current_state == platform::kServiceRunning) return true;
  }
}

// One record about every second while one service is handled.
void Watch(std::stop_token stop, UpdateManager& manager, UpdateStage stage, const std::string& text,
           const std::string& label, double fraction) {
  // Guards no data: the wait needs a lock, and condition_variable_any is used because it accepts a
  // stop token, which ends the pause at once when the watcher is told to stop.
  std::mutex mutex;
  std::condition_variable_any wake;
  auto last = Clock::now();
  std::unique_lock lock(mutex);
  while (!stop.stop_requested()) {
    // The predicate is constantly false, so the wait returns false after a tick and after a stop
    // alike; the test below tells them apart.
    if (wake.wait_for(lock, stop, kWatcherTick, [] { return false; })) break;
    if (stop.stop_requested()) break;
    const auto now = Clock::now();
    // last begins at the watcher's own start, so a service handled within a second publishes
    // nothing.
    if (now - last < kWatcherReport) continue;
    last = now;
    // An exception leaving a thread's function would end the process through std::terminate. A
    // lost progress record must not do that; the next is tried about a second later.
    try {
      manager.PublishLabelled(stage, text, label, fraction);
    } catch (...) {
    }
  }
}

using SingleService = bool (*)(const std::string&, std::chrono::milliseconds);

// Runs the operation on the names one at a time, in the order given, and returns at the first
// failure without undoing the services already handled. Skipped names count as success, so an
// empty list gives true.
bool HandleList(UpdateManager& manager, const std::vector<std::string>& names, std::chrono::milliseconds timeout,
                const std::string& label, SingleService operation, UpdateStage stage, const char* text_format,
                double fraction) {
  for (const std::string& name : names) {
    if (name.empty()) continue;
    // Only the product's own services are ever stopped or started.
    if (!IsProductService(name)) {
      VLOG_WARN(SERVICE_ENGINE, "Service {} is not one of the product's services; treating it as not installed", name);
      continue;
    }
    // text_format is a parameter, not a compile-time constant, so fmt checks it only when it runs;
    // it must take the name as its one argument.
    const std::string text = fmt::format(fmt::runtime(text_format), name);
    bool ok = false;
    {
      // Text and label are copied into the thread, the manager is passed by reference. The join at
      // the end of the block keeps that reference valid and keeps this service's records from
      // mixing with the next one's, also when the operation throws.
      std::jthread watcher(Watch, std::ref(manager), stage, text, label, fraction);
      ok = operation(name, timeout);
    }  // stopped and joined here
    if (!ok) return false;
  }
  return true;
}

}  // namespace

// The fraction is the same for the whole list, so progress stays at 0.25 however many services are
// stopped.
bool UpdateManager::StopServicesWithProgress(const std::vector<std::string>& names, std::chrono::milliseconds timeout,
                                             const std::string& label) {
  return HandleList(*this, names, timeout, label, StopServiceInternal, UpdateStage::stoppingServices,
                    "Stopping service {}", 0.25);
}

bool UpdateManager::StartServicesWithProgress(const std::vector<std::string>& names, std::chrono::milliseconds timeout,
                                              const std::string& label) {
  return HandleList(*this, names, timeout, label, StartServiceInternal, UpdateStage::restartingServices,
                    "Restarting service {}", 0.9);
}

}  // namespace Vantorix
