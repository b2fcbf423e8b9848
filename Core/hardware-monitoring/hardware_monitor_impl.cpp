/*
 * Builds the counters, monitors and memory summary in the constructor and runs the sensor program
 * from a supervisor thread. The supervisor installs a client and raises lhm_ready;
 * StartSensorCycle then queries that client under lhm_mutex_ and publishes the answer as a new
 * shared snapshot. When a query throws or finds the connection gone, the cycle only clears
 * lhm_ready and wakes the supervisor, which removes the client and starts another. Snapshot
 * readers take sensors_mutex_ alone, so a slow query does not hold them up.
 */
#include "Core/hardware-monitoring/hardware_monitor_impl.h"

#include <condition_variable>
#include <exception>

#include "Core/hardware-monitoring/process-monitoring/pdh_monitor.h"
#include "Core/hardware-monitoring/process-monitoring/process_monitor.h"
#include "Core/hardware-monitoring/stop_sleep.h"
#include "Core/shared-utils/elapsed.h"
#include "Core/shared-utils/logger.h"
#include "Platform/cpu_topology.h"
#include "Platform/processor_counters.h"
#include "Platform/thread_name.h"

namespace vantorix::hardware {
namespace {

// Shared by all monitors in the process and used only to number the queries in the log.
std::atomic<std::uint64_t> g_lhm_call_count{0};

// A start that failed is tried again this many times in a row (with back-off)
// before the monitor settles on running without the sensor program.
constexpr int kMaxFailedStarts = 5;

std::string Stamp() { return "[" + Vantorix::FormatLocalTimestamp() + "] "; }

// Creates and initialises one of the optional monitors into slot. One that
// fails to initialise or throws is dropped, and the others go on without it.
template <typename Monitor, typename Make>
void StartMonitor(std::unique_ptr<Monitor>& slot, const char* type_name, const char* description, Make make) {
  // The slot is filled before Initialize runs, so each failure path has to reset it. Afterwards a
  // non-null slot means an initialised monitor, which is what the facade's null checks rely on.
  try {
    VLOG_INFO(Vantorix::SENSORS, "[HardwareMonitor] Creating {}...", type_name);
    slot = make();
    VLOG_INFO(Vantorix::SENSORS, "[HardwareMonitor] Initializing {}...", type_name);
    if (slot->Initialize()) {
      VLOG_INFO(Vantorix::SENSORS, "[HardwareMonitor] Successfully initialized {}", description);
    } else {
      VLOG_ERROR(Vantorix::SENSORS, "[HardwareMonitor] Failed to initialize {}", description);
      VLOG_ERROR(Vantorix::SENSORS, "{}Failed to initialize {}", Stamp(), description);
      slot.reset();
    }
  } catch (const std::exception& e) {
    VLOG_ERROR(Vantorix::SENSORS, "{}Exception initializing {}: {}", Stamp(), description, e.what());
    slot.reset();
  } catch (...) {
    VLOG_ERROR(Vantorix::SENSORS, "{}Unknown exception initializing {}", Stamp(), description);
    slot.reset();
  }
}

}  // namespace

HardwareMonitor::Impl::Impl(HardwareMonitorOptions options)
    : options_(std::move(options)), cached_sensors_(std::make_shared<const AllSensorData>()) {
  VLOG_DEBUG(Vantorix::SENSORS, "[DEBUG] HardwareMonitor::Impl constructor called");
  // A std::exception ends the remaining steps but not the construction: whatever was not reached
  // stays null or at its default. The snapshot pointer is set in the initialiser list, so
  // GetCachedSensors has an empty list to return even then.
  try {
    VLOG_DEBUG(Vantorix::SENSORS, "[DEBUG] Calling InitializePDH...");
    InitializePDH();
    VLOG_DEBUG(Vantorix::SENSORS, "[DEBUG] InitializePDH completed");

    VLOG_DEBUG(Vantorix::SENSORS, "[DEBUG] Calling InitializeLHMAsync...");
    // Returns once the thread is launched, so the steps below run while the sensor program may
    // still be starting.
    if (options_.start_sensor_program) InitializeLHMAsync();
    VLOG_DEBUG(Vantorix::SENSORS, "[DEBUG] InitializeLHMAsync completed");

    VLOG_DEBUG(Vantorix::SENSORS, "[DEBUG] Creating PDHMonitor...");
    pdh_monitor = PDHMonitor::Create();
    VLOG_DEBUG(Vantorix::SENSORS, "[DEBUG] PDHMonitor created, initializing...");
    if (pdh_monitor && pdh_monitor->Initialize()) {
      VLOG_DEBUG(Vantorix::SENSORS, "[DEBUG] PDHMonitor initialized successfully");
    } else {
      VLOG_ERROR(Vantorix::SENSORS, "{}Failed to initialize enhanced PDH monitor", Stamp());
      pdh_monitor.reset();
    }

    VLOG_DEBUG(Vantorix::SENSORS, "[DEBUG] Calling InitializeCachedMemoryInfo...");
    InitializeCachedMemoryInfo();
    VLOG_DEBUG(Vantorix::SENSORS, "[DEBUG] InitializeCachedMemoryInfo completed");

    StartMonitor(process_monitor, "ProcessMonitor", "process monitor", [] {
      VLOG_DEBUG(Vantorix::SENSORS, "[DEBUG] Creating ProcessMonitor...");
      auto monitor = std::make_unique<ProcessMonitor>();
      VLOG_DEBUG(Vantorix::SENSORS, "[DEBUG] ProcessMonitor created successfully");
      return monitor;
    });
    StartMonitor(network_monitor, "NetworkMonitor", "network monitor",
                 [this] { return std::make_unique<NetworkMonitor>(options_.network); });
  } catch (const std::exception& e) {
    VLOG_ERROR(Vantorix::SENSORS, "{}Exception in HardwareMonitor::Impl constructor: {}", Stamp(), e.what());
  }
}

HardwareMonitor::Impl::~Impl() {
  try {
    if (process_monitor) process_monitor->Shutdown();
    if (pdh_monitor) pdh_monitor->Close();
  } catch (...) {
    // A shut-down step never stops the others.
  }
  pdh_query.reset();
  // Stop the supervisor first: it may be starting or watching the sensor
  // program and uses the members below.
  lhm_init_thread.request_stop();
  // The thread is not joinable when start_sensor_program was false. A start in progress can notice
  // the stop through the token MakeWrapper put in the client's options.
  if (lhm_init_thread.joinable()) lhm_init_thread.join();
  // Comes after the join, when no supervisor is left that could install another client.
  DropWrapper();
}

void HardwareMonitor::Impl::InitializePDH() {
  VLOG_DEBUG(Vantorix::SENSORS, "[DEBUG] InitializePDH: Opening PDH query...");
  pdh_query = platform::ProcessorCounterQuery::Open();
  // Without a query core_count stays 0 and the per-core lists stay empty, and IsInitialized
  // reports false.
  if (!pdh_query) {
    VLOG_DEBUG(Vantorix::SENSORS, "[DEBUG] InitializePDH: Failed to open query");
    return;
  }
  VLOG_DEBUG(Vantorix::SENSORS, "[DEBUG] InitializePDH: Query opened successfully");
  VLOG_DEBUG(Vantorix::SENSORS, "[DEBUG] InitializePDH: Getting processor information...");
  const platform::CpuTopology topology = platform::ReadCpuTopology();
  const int logical = topology.logical_processors;
  if (!topology.cores.empty()) {
    // Each core's counters are those of its first logical processor in the
    // real topology (cores may have two threads or one, and ids may skip).
    for (const auto& core : topology.cores) core_counter_cpus.push_back(core.cpus.front());
    VLOG_DEBUG(Vantorix::SENSORS, "[DEBUG] InitializePDH: Found {} physical cores", core_counter_cpus.size());
  } else {
    // Without a topology two threads per core are assumed. With 8 logical processors count is 4
    // and the step is 2, giving CPUs 0, 2, 4 and 6; with 0 or 1 the single entry is CPU 0.
    const int count = logical < 2 ? 1 : logical / 2;
    for (int j = 0; j < count; ++j) core_counter_cpus.push_back(j * (logical / count));
    VLOG_DEBUG(Vantorix::SENSORS, "[DEBUG] InitializePDH: Estimated {} physical cores", count);
  }
  core_count = static_cast<std::int32_t>(core_counter_cpus.size());
  VLOG_DEBUG(Vantorix::SENSORS, "[DEBUG] InitializePDH: core_count set to {}", core_count);
  // Rate counters need two collections before they have a value.
  pdh_query->Collect();
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  pdh_query->Collect();
  std::lock_guard lock(cpu_mutex);
  // Entry i of both lists belongs to the core whose counters are read from core_counter_cpus[i],
  // so the three must keep the same length.
  core_usages.assign(static_cast<std::size_t>(core_count), 0.0);
  core_frequencies.assign(static_cast<std::size_t>(core_count), 0.0);
}

double HardwareMonitor::Impl::GetCoreUsage(int cpu) const {
  // Zero also stands for a counter that has no value, so an idle processor and a missing reading
  // look alike here.
  return pdh_query ? pdh_query->CpuUsagePercent(cpu).value_or(0.0) : 0.0;
}

double HardwareMonitor::Impl::GetCoreFrequency(int cpu) const {
  return pdh_query ? pdh_query->CpuFrequencyMhz(cpu).value_or(0.0) : 0.0;
}

void HardwareMonitor::Impl::InitializeLHMAsync() {
  // The exchange tests and sets the flag in one step, so a second call during a start cannot
  // replace the running thread.
  if (lhm_initializing.exchange(true)) return;
  VLOG_DEBUG(Vantorix::SENSORS, "[LHM] Starting asynchronous LHM initialization...");
  // Must exist before the thread starts, because the supervisor reads it without a lock.
  supervisor_wait_ = platform::EventPoller::Create();
  lhm_init_thread = std::jthread([this](std::stop_token stop) {
    vantorix::platform::SetCurrentThreadName("vx-sensor-prog");
    SupervisorLoop(stop);
  });
}

std::unique_ptr<ILHMWrapper> HardwareMonitor::Impl::MakeWrapper(std::stop_token stop) {
  LHMServiceOptions lhm = options_.lhm;
  // Overrides any token the caller put in the options, so that a client still starting up follows
  // the supervisor's stop.
  lhm.stop = std::move(stop);
  if (options_.wrapper_factory) return options_.wrapper_factory(lhm);
  return CreateLHMServiceWrapper(std::move(lhm));
}

void HardwareMonitor::Impl::DropWrapper() {
  std::unique_ptr<ILHMWrapper> old;
  {
    std::lock_guard lock(lhm_mutex_);
    // Only the pointer is moved out under the lock. Shutdown runs after its release, so a cycle
    // that arrives meanwhile finds no client and returns instead of waiting for the program to
    // end.
    old = std::move(lhm_wrapper);
    lhm_client_present = false;
  }
  if (!old) return;
  // This runs in the destructor and on the supervisor thread, where an escaping exception would
  // terminate the process.
  try {
    old->Shutdown();
  } catch (const std::exception& e) {
    VLOG_WARN(Vantorix::SENSORS, "[LHM] Exception while stopping the sensor program: {}", e.what());
  } catch (...) {
    VLOG_WARN(Vantorix::SENSORS, "[LHM] Unknown exception while stopping the sensor program");
  }
}

// Starts the sensor program, keeps lhm_ready equal to "connected", and
// restarts the program with back-off when it goes away.
void HardwareMonitor::Impl::SupervisorLoop(std::stop_token stop) {
  auto backoff = options_.restart_backoff_initial;
  int failed_starts = 0;
  while (!stop.stop_requested()) {
    lhm_initializing = true;
    std::unique_ptr<ILHMWrapper> wrapper;
    bool started = false;
    // A throw from MakeWrapper leaves wrapper null, which counts below as a failure that cannot be
    // retried. A throw from Initialize leaves the client in place, and its CanRetry decides.
    try {
      wrapper = MakeWrapper(stop);
      started = wrapper && wrapper->Initialize();
    } catch (const std::exception& e) {
      VLOG_WARN(Vantorix::SENSORS, "[LHM] Exception while starting the sensor program: {}", e.what());
    } catch (...) {
      VLOG_WARN(Vantorix::SENSORS, "[LHM] Unknown exception while starting the sensor program");
    }
    // A stop during the start means the client is never installed, so DropWrapper would not find
    // it and it is shut down here.
    if (stop.stop_requested()) {
      if (wrapper) wrapper->Shutdown();
      break;
    }

    if (started) {
      {
        std::lock_guard lock(lhm_mutex_);
        lhm_wrapper = std::move(wrapper);
        lhm_client_present = true;
      }
      // Raised only after the client is installed, so a cycle that sees it finds a client. It also
      // precedes clearing lhm_initializing, so the status never shows "not available" between the
      // two.
      lhm_ready = true;
      lhm_initializing = false;
      VLOG_DEBUG(Vantorix::SENSORS, "[LHM] LHM initialization completed; sensors now available");
      // If this first refresh throws, it clears lhm_ready, and the wait below then ends and leads
      // to a restart.
      UpdateLHMData();
      // The limit counts consecutive failures only; a program that starts and is lost again is
      // restarted without limit.
      failed_starts = 0;
      const auto since = std::chrono::steady_clock::now();
      int exit_descriptor = -1;
      {
        std::lock_guard lock(lhm_mutex_);
        if (lhm_wrapper) exit_descriptor = lhm_wrapper->ExitDescriptor();
      }
      WaitWhileConnected(stop, exit_descriptor);
      // Cleared before the client goes, so new cycles return early. One already past that check is
      // stopped by the null test under lhm_mutex_.
      lhm_ready = false;
      DropWrapper();
      if (stop.stop_requested()) break;
      // A connection that held for a while starts the back-off afresh.
      if (std::chrono::steady_clock::now() - since > std::chrono::minutes(1))
        backoff = options_.restart_backoff_initial;
      VLOG_WARN(Vantorix::SENSORS, "[LHM] Lost the sensor program; restarting it in {} ms", backoff.count());
    } else {
      const bool can_retry = wrapper && wrapper->CanRetry();
      if (wrapper) wrapper->Shutdown();
      wrapper.reset();
      lhm_initializing = false;
      VLOG_DEBUG(Vantorix::SENSORS, "{}[LHM] LHM initialization failed - running with PDH only", Stamp());
      // With the default back-off of 1 s, failures from the first start on are followed by waits
      // of 1, 2, 4 and 8 s, and the fifth ends the loop for good.
      if (!can_retry || ++failed_starts >= kMaxFailedStarts) break;
    }
    if (!SleepFor(stop, backoff)) break;
    // Connections that keep breaking within a minute lengthen the wait too: by default 1, 2, 4, 8,
    // 16 and then 30 s, where the maximum replaces 32.
    backoff = std::min(backoff * 2, options_.restart_backoff_max);
  }
  lhm_initializing = false;
}

bool HardwareMonitor::Impl::ClientConnected() const {
  std::lock_guard lock(lhm_mutex_);
  return lhm_wrapper && lhm_wrapper->IsConnected();
}

void HardwareMonitor::Impl::WaitWhileConnected(const std::stop_token& stop, int exit_descriptor) {
  constexpr std::uint64_t kExitTag = 1;
  if (exit_descriptor < 0 || !supervisor_wait_ ||
      !supervisor_wait_->Add(exit_descriptor, platform::EventPoller::kReadable, kExitTag)) {
    // No descriptor to wait on: look at the client now and then.
    while (SleepFor(stop, std::chrono::milliseconds(200))) {
      // Both are tested because a cycle may have cleared lhm_ready after an exception while the
      // client still reports itself connected.
      if (!lhm_ready || !ClientConnected()) return;
    }
    return;
  }
  // A wake-up sent before the wait begins ends it at once, so neither a stop
  // nor a lost connection between the checks and the wait is missed.
  std::stop_callback wake_on_stop(stop, [this] { supervisor_wait_->Wake(); });
  bool exited = false;
  // A wake-up carries no reason, so the conditions are tested again after each one; a time-out
  // simply starts another wait.
  while (!exited && !stop.stop_requested() && lhm_ready && ClientConnected()) {
    // The minute is only a second line of defence; every loss wakes the wait.
    supervisor_wait_->Wait(std::chrono::minutes(1),
                           [&](std::uint64_t tag, std::uint32_t) { exited = exited || tag == kExitTag; });
  }
  // Has to happen before the caller drops the client that supplied the descriptor.
  supervisor_wait_->Remove(exit_descriptor);
}

void HardwareMonitor::Impl::MarkSensorProgramLost() {
  lhm_ready = false;
  // Clearing the flag comes first, so the woken supervisor sees it when it tests its conditions
  // again.
  if (supervisor_wait_) supervisor_wait_->Wake();
}

void HardwareMonitor::Impl::UpdateLHMData() {
  if (!lhm_ready) return;
  try {
    std::lock_guard lock(lhm_mutex_);
    if (!lhm_wrapper) return;
    const auto now = std::chrono::steady_clock::now();
    // Tested under lhm_mutex_, which also guards last_lhm_update. StartSensorCycle neither reads
    // nor sets that time, so its queries are not throttled by it.
    if (now - last_lhm_update < std::chrono::milliseconds(500)) return;
    lhm_wrapper->Update();
    last_lhm_update = now;
  } catch (const std::exception& e) {
    VLOG_WARN(Vantorix::SENSORS, "[LHM] Exception during UpdateLHMData: {}; disabling LHM temporarily", e.what());
    // The lock was released when the exception left the try block, so the woken supervisor can
    // take lhm_mutex_ at once.
    MarkSensorProgramLost();
  } catch (...) {
    VLOG_WARN(Vantorix::SENSORS, "[LHM] Unknown exception during UpdateLHMData; disabling LHM temporarily");
    MarkSensorProgramLost();
  }
}

void HardwareMonitor::Impl::PublishSensors(std::shared_ptr<const AllSensorData> sensors) {
  std::lock_guard lock(sensors_mutex_);
  // A collector still holding the previous snapshot keeps it alive through its own shared_ptr, so
  // the swap never changes a list being read.
  cached_sensors_ = std::move(sensors);
}

std::shared_ptr<const AllSensorData> HardwareMonitor::Impl::GetCachedSensors() const {
  std::lock_guard lock(sensors_mutex_);
  return cached_sensors_;
}

void HardwareMonitor::Impl::StartSensorCycle() {
  if (!lhm_ready) return;
  const std::uint64_t n = ++g_lhm_call_count;
  const std::int64_t ms = Vantorix::WholeMilliseconds(Vantorix::SystemClock().SteadyNow().time_since_epoch());
  VLOG_DEBUG(Vantorix::SENSORS, "[LHM CALL #{}] Calling LibreHardwareMonitor::GetAllSensors() at {}ms", n, ms % 10000);
  std::shared_ptr<AllSensorData> fresh;
  bool connected = false;
  try {
    // Held for the whole query, so the supervisor cannot remove the client in the middle of it.
    std::lock_guard lock(lhm_mutex_);
    if (!lhm_wrapper) return;
    lhm_wrapper->Update();
    fresh = std::make_shared<AllSensorData>(lhm_wrapper->GetAllSensors());
    connected = lhm_wrapper->IsConnected();
  } catch (const std::exception& e) {
    // Nothing is published on this path, so the previous cycle's snapshot stays in place.
    VLOG_WARN(Vantorix::SENSORS, "[LHM] Exception during StartSensorCycle: {}; disabling LHM temporarily", e.what());
    MarkSensorProgramLost();
    return;
  } catch (...) {
    VLOG_WARN(Vantorix::SENSORS, "[LHM] Unknown exception during StartSensorCycle; disabling LHM temporarily");
    MarkSensorProgramLost();
    return;
  }
  PublishSensors(std::move(fresh));
  // A failed query closed the connection: the program is no longer ready
  // and the supervisor restarts it.
  if (!connected) MarkSensorProgramLost();
  VLOG_DEBUG(Vantorix::SENSORS, "[SENSOR CYCLE] Fetched fresh data ONCE for distribution");
}

LHMStatus HardwareMonitor::Impl::GetLHMStatus() const {
  LHMStatus status;
  status.initializing = lhm_initializing.load();
  status.ready = lhm_ready.load();
  // Ready is tested first because both flags are true for a moment after a start. During the
  // back-off after a loss both are false, so the last message is reported until the next attempt
  // begins.
  if (status.ready) {
    status.message = "LibreHardwareMonitor ready";
  } else if (status.initializing) {
    status.message = "LibreHardwareMonitor initializing...";
  } else {
    status.message = "LibreHardwareMonitor not available (PDH fallback active)";
  }
  return status;
}

}  // namespace vantorix::hardware
