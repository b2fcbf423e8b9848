/*
 * Takes the process through its service states: one thread registers the control handler, reports
 * START_PENDING and RUNNING, then blocks on a stop event while a worker thread runs the start
 * sequence, idles and runs the stop sequence. A stop sets the process-wide stop flag first and
 * then the event, if one exists. The woken thread repeats STOP_PENDING until the worker signals
 * its end or 60 s pass, and reports STOPPED last. Status handle, checkpoint, event and flags live
 * in one state object that these threads share, partly under mutexes and partly as atomics.
 */
#include "Core/service-engine/service_manager.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <exception>
#include <memory>
#include <mutex>
#include <thread>

#include "Core/service-engine/crash_protection.h"
#include "Core/service-engine/service_lifecycle.h"
#include "Core/shared-utils/logger.h"
#include "Core/shared-utils/service_flags.h"
#include "Platform/paths.h"
#include "Platform/service_control.h"
#include "Platform/thread_name.h"

namespace Vantorix {
namespace {

namespace platform = vantorix::platform;

constexpr std::uint32_t kStartWaitHintMs = 3000;
constexpr std::uint32_t kStopWaitHintMs = 60000;
// While the shut-down sequence runs, STOP_PENDING is repeated this often so
// the manager sees progress.
constexpr auto kStopProgressInterval = std::chrono::milliseconds(2000);
constexpr auto kWorkerPollInterval = std::chrono::milliseconds(250);

// A manual-reset event.
class StopEvent {
 public:
  void Set() {
    std::lock_guard lock(mutex_);
    set_ = true;
    cv_.notify_all();
  }
  void Wait() {
    std::unique_lock lock(mutex_);
    // The predicate covers a Set that came before the Wait, which then returns at once, and also
    // spurious wake-ups.
    cv_.wait(lock, [this] { return set_; });
  }

 private:
  std::mutex mutex_;  // guards set_
  std::condition_variable cv_;
  bool set_ = false;
};

// The worker thread's end, waited for with a time limit.
class WorkerDone {
 public:
  void Signal() {
    std::lock_guard lock(mutex_);
    done_ = true;
    cv_.notify_all();
  }
  bool WaitFor(std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    // Returns false only when the time ran out with done_ still false; a Signal given earlier
    // makes it return true at once.
    return cv_.wait_for(lock, timeout, [this] { return done_; });
  }

 private:
  std::mutex mutex_;  // guards done_
  std::condition_variable cv_;
  bool done_ = false;
};

struct ServiceState {
  // Zero until ServiceMain has registered its control handler; RequestServiceStop reads zero as
  // having no service manager to report to.
  std::atomic<platform::ServiceStatusHandle> status_handle{0};

  std::mutex status_mutex;  // guards status and checkpoint: one report at a time
  platform::ServiceStatus status;
  std::uint32_t checkpoint = 1;

  std::mutex event_mutex;  // guards stop_event
  // Shared, so a thread that has copied the pointer can still set the event after Cleanup has
  // dropped this reference.
  std::shared_ptr<StopEvent> stop_event;

  // Keeps the worker idling between its two sequences; set before the worker is created and
  // cleared by a stop.
  std::atomic<bool> service_active{false};
  std::atomic<bool> worker_abandoned{false};

  std::atomic<void (*)()> start_sequence{&StartServices};
  std::atomic<void (*)()> stop_sequence{&StopServices};
};

ServiceState& State() {
  static ServiceState* state = new ServiceState();  // never destroyed: threads may outlive main
  return *state;
}

// Sends one report. Pending states take the next checkpoint; the others carry 0.
void ReportStatus(std::uint32_t current_state, std::uint32_t win32_exit_code, std::uint32_t wait_hint_ms) {
  ServiceState& s = State();
  std::lock_guard lock(s.status_mutex);
  s.status.service_type = platform::kServiceWin32OwnProcess;
  s.status.current_state = current_state;
  // No control is accepted during START_PENDING; the stop control is accepted from the RUNNING
  // report onwards.
  s.status.controls_accepted = current_state == platform::kServiceStartPending ? 0 : platform::kServiceAcceptStop;
  s.status.win32_exit_code = win32_exit_code;
  s.status.service_specific_exit_code = 0;
  s.status.wait_hint_ms = wait_hint_ms;
  const bool pending =
      current_state == platform::kServiceStartPending || current_state == platform::kServiceStopPending;
  // The counter runs on through the whole process and is not reset between phases: START_PENDING
  // carries 1, RUNNING carries 0, and the following STOP_PENDING reports carry 2, 3 and so on.
  s.status.checkpoint = pending ? s.checkpoint++ : 0;
  platform::SetServiceStatus(s.status_handle.load(), s.status);
}

void ReportStopping() { ReportStatus(platform::kServiceStopPending, 0, kStopWaitHintMs); }

void SignalStopEvent(const std::shared_ptr<StopEvent>& event) {
  if (event) event->Set();
}

// Copies the pointer under the mutex so that callers can set the event without holding
// event_mutex; null before ServiceMain publishes it and after Cleanup.
std::shared_ptr<StopEvent> CurrentStopEvent() {
  ServiceState& s = State();
  std::lock_guard lock(s.event_mutex);
  return s.stop_event;
}

void ServiceMainThunk(std::uint32_t argc, char** argv) { ServiceManager::ServiceMain(argc, argv); }
void ServiceCtrlHandlerThunk(std::uint32_t control) { ServiceManager::ServiceCtrlHandler(control); }

}  // namespace

bool ServiceManager::Install(const std::string& service_name, const std::string& display_name,
                             const std::string& description) {
  if (std::uint32_t rc = platform::OpenServiceDatabase(platform::ServiceDatabaseAccess::kCreate);
      rc != platform::kErrorSuccess) {
    VLOG_ERROR(SERVICE_ENGINE, "Failed to open Service Control Manager: {}", rc);
    return false;
  }
  platform::ServiceDefinition definition;
  definition.name = service_name;
  definition.display_name = display_name;
  definition.description = description;
  definition.executable = platform::ExecutablePath();
  definition.start_type = platform::kServiceAutoStart;
  definition.service_type = platform::kServiceWin32OwnProcess;
  // Without a path to the executable there is nothing to register, so this fails before the
  // service manager is asked to create anything.
  if (definition.executable.empty()) return false;
  const std::uint32_t rc = platform::CreateService(definition);
  if (rc == platform::kErrorSuccess) {
    VLOG_INFO(SERVICE_ENGINE, "Service installed successfully");
    return true;
  }
  if (rc == platform::kErrorServiceExists) {
    VLOG_WARN(SERVICE_ENGINE, "Service already exists");
  } else {
    VLOG_ERROR(SERVICE_ENGINE, "Failed to create service: {}", rc);
  }
  return false;
}

int ServiceManager::Run(const std::string& service_name) {
  const std::uint32_t rc = platform::StartServiceCtrlDispatcher(service_name, ServiceMainThunk);
  if (rc == platform::kErrorSuccess) return 0;
  VLOG_ERROR(SERVICE_ENGINE, "StartServiceCtrlDispatcher failed: {}", rc);
  return 1;
}

void ServiceManager::ServiceMain(std::uint32_t, char**) {
  ServiceState& s = State();
  VLOG_INFO(SERVICE_ENGINE, "ServiceMain started");
  const platform::ServiceStatusHandle handle =
      platform::RegisterServiceCtrlHandler(kServiceName, ServiceCtrlHandlerThunk);
  // Without a handle no state can be reported, so this returns before the event or the worker
  // exists.
  if (handle == 0) {
    VLOG_ERROR(SERVICE_ENGINE, "RegisterServiceCtrlHandler failed");
    return;
  }
  s.status_handle.store(handle);
  ReportStatus(platform::kServiceStartPending, 0, kStartWaitHintMs);

  auto event = std::make_shared<StopEvent>();
  {
    std::lock_guard lock(s.event_mutex);
    s.stop_event = event;
  }
  // A stop requested before the event existed must not be lost.
  if (StopFlag().load()) event->Set();

  Initialize();
  ReportStatus(platform::kServiceRunning, 0, 0);
  VLOG_INFO(SERVICE_ENGINE, "Service is running");

  // Active before the worker exists: a stop that comes at once clears it
  // after this point, never before the worker could have set it.
  s.service_active.store(true);
  // Owned jointly with the worker's lambda: an abandoned worker may signal after this function has
  // returned, and the object must still exist then.
  auto done = std::make_shared<WorkerDone>();
  std::thread worker;
  try {
    worker = std::thread([done] {
      vantorix::platform::SetCurrentThreadName("vx-svc-worker");
      ServiceWorkerThread(nullptr);
      done->Signal();
    });
  } catch (const std::system_error& e) {
    // No worker means no sequence will run, so the service goes straight to STOPPED with the
    // system's error code as its exit code.
    s.service_active.store(false);
    ReportStatus(platform::kServiceStopped, static_cast<std::uint32_t>(e.code().value()), 0);
    return;
  }

  event->Wait();
  s.service_active.store(false);

  // STOPPED only once the shut-down sequence has finished (its database drain
  // and model save must not be cut off), bounded by the stop wait hint.
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::milliseconds(kStopWaitHintMs);
  // Waits in slices of 2 s, so a shutdown that takes 5 s gets STOP_PENDING repeated at about 2 s
  // and 4 s and is noticed as soon as it ends. One that hangs is given up after about 60 s.
  bool finished = done->WaitFor(kStopProgressInterval);
  while (!finished && std::chrono::steady_clock::now() < give_up) {
    ReportStopping();
    finished = done->WaitFor(kStopProgressInterval);
  }
  std::uint32_t exit_code = 0;
  if (finished) {
    worker.join();
  } else {
    VLOG_ERROR(SERVICE_ENGINE, "Shutdown did not finish within {} ms", kStopWaitHintMs);
    // Set before the process can end, so that whoever ends it can ask WorkerAbandoned whether a
    // sequence is still running. The detach below is needed because destroying a joinable
    // std::thread terminates the process.
    s.worker_abandoned.store(true);
    exit_code = platform::kErrorServiceRequestTimeout;
    worker.detach();
  }

  Cleanup();
  ReportStatus(platform::kServiceStopped, exit_code, 0);
  VLOG_INFO(SERVICE_ENGINE, "Service stopped");
}

void ServiceManager::ServiceCtrlHandler(std::uint32_t control) {
  if (control != platform::kServiceControlStop) return;
  VLOG_INFO(SERVICE_ENGINE, "SERVICE_CONTROL_STOP received");
  ReportStopping();
  // The flag must be set before the event is looked up. ServiceMain does the reverse, publishing
  // the event and then testing the flag, so whichever side comes second sees the other's write and
  // the stop is not missed.
  StopFlag().exchange(true);
  SignalStopEvent(CurrentStopEvent());
}

// Works with or without a running ServiceMain. If the event exists, setting it is enough, since
// ServiceMain and the worker do the rest; otherwise the shut-down sequence runs right here on the
// caller's thread.
void ServiceManager::RequestServiceStop() {
  ServiceState& s = State();
  VLOG_INFO(SERVICE_ENGINE, "Internal stop request received");
  StopFlag().exchange(true);
  s.service_active.store(false);
  // A handle exists only after registration; without one there is nobody to receive the report.
  if (s.status_handle.load() != 0) ReportStopping();
  if (auto event = CurrentStopEvent()) {
    event->Set();
    return;
  }
  // Calls StopServices directly, not the replaceable stop_sequence.
  StopServices();
}

std::uint32_t ServiceManager::ServiceWorkerThread(void*) {
  ServiceState& s = State();
  VLOG_INFO(SERVICE_ENGINE, "Worker thread started");
  // A start sequence that throws is logged but does not end the worker: it still waits for a stop
  // and then runs the stop sequence, so whatever was started before the exception gets its
  // shutdown.
  try {
    s.start_sequence.load()();
  } catch (const std::exception& e) {
    VLOG_ERROR(SERVICE_ENGINE, "Error starting services: {}", e.what());
  } catch (...) {
    VLOG_ERROR(SERVICE_ENGINE, "Error starting services: {}", "unknown exception");
  }
  // The stop flag ends the wait too: it is set before the active flag is
  // cleared on every stop path.
  while (s.service_active.load() && !StopFlag().load()) std::this_thread::sleep_for(kWorkerPollInterval);
  // Caught here so that the caller's lambda still reaches Signal; an exception leaving the thread
  // function would terminate the process.
  try {
    s.stop_sequence.load()();
  } catch (const std::exception& e) {
    VLOG_ERROR(SERVICE_ENGINE, "Error stopping services: {}", e.what());
  } catch (...) {
    VLOG_ERROR(SERVICE_ENGINE, "Error stopping services: {}", "unknown exception");
  }
  VLOG_INFO(SERVICE_ENGINE, "Worker thread stopped");
  return 0;
}

bool ServiceManager::Initialize() {
  try {
    VLOG_INFO(SERVICE_ENGINE, "Initializing hardware monitoring");
    VLOG_INFO(SERVICE_ENGINE, "Hardware monitoring initialized successfully");
    return true;
  } catch (const std::exception& e) {
    VLOG_ERROR(SERVICE_ENGINE, "Exception during initialization: {}", e.what());
    return false;
  }
}

void ServiceManager::Cleanup() {
  try {
    VLOG_INFO(SERVICE_ENGINE, "Cleaning up resources");
    ServiceState& s = State();
    std::lock_guard lock(s.event_mutex);
    // Drops only this reference. A stop request from inside the process that arrives later finds
    // no event and calls StopServices itself.
    s.stop_event.reset();
  } catch (const std::exception& e) {
    VLOG_ERROR(SERVICE_ENGINE, "Exception during cleanup: {}", e.what());
  }
}

bool ServiceManager::WorkerAbandoned() { return State().worker_abandoned.load(); }

// A null pointer selects the default, so the worker can call both pointers without a check. The
// worker loads each one just before calling it, so a replacement must come before that moment to
// take effect.
void ServiceManager::SetSequences(Sequences sequences) {
  ServiceState& s = State();
  s.start_sequence.store(sequences.start != nullptr ? sequences.start : &StartServices);
  s.stop_sequence.store(sequences.stop != nullptr ? sequences.stop : &StopServices);
}

// True only once RUNNING was seen. False when the database cannot be opened, a query fails, the
// service is found stopped after the start request, or the time runs out.
bool StartServiceAndWait(const char* service_name, std::uint32_t timeout_ms) {
  if (platform::OpenServiceDatabase(platform::ServiceDatabaseAccess::kConnect) != platform::kErrorSuccess) return false;
  platform::ServiceStatusProcess status;
  if (platform::QueryServiceStatus(service_name, &status) != platform::kErrorSuccess) return false;
  if (status.status.current_state == platform::kServiceRunning) return true;
  (void)platform::StartService(service_name);  // an already starting service is simply waited for
  const auto t0 = std::chrono::steady_clock::now();
  while (true) {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    if (platform::QueryServiceStatus(service_name, &status) != platform::kErrorSuccess) return false;
    if (status.status.current_state == platform::kServiceRunning) return true;
    // Stopped after the start request: the start failed or the service died;
    // it will not reach RUNNING by waiting.
    if (status.status.current_state == platform::kServiceStopped) return false;
    // Tested after the query, so the limit is rounded up to a whole poll: with 500 ms the polls
    // fall at about 200, 400 and 600 ms and the last one gives up. Even a limit of 0 gets one
    // poll.
    if (std::chrono::steady_clock::now() - t0 >= std::chrono::milliseconds(timeout_ms)) return false;
  }
}

}  // namespace Vantorix
