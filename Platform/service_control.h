#pragma once
// The service manager: a database of installed services, their start, query,
// controls and deletion, and the dispatcher side that a service process uses
// to report its states and receive controls.
//
// The database lives in ServicesFolder(): one sub-folder per service with its
// definition ("definition"), its current status ("status", replaced
// atomically) and the status reports of its latest run ("status-history",
// one line per report). A service process connects only when it carries the
// start marker in its environment (kServiceStartMarker = the service's name),
// which StartService sets; a systemd unit may set it too. Controls reach the
// dispatcher over the service's control socket ("control.sock" in its
// folder, mode 0600, peers checked by credentials) or as SIGTERM/SIGINT
// (STOP).
//
// Results are Windows error codes (kErrorSuccess = 0), so callers keep the
// manager's error contract. All functions are thread-safe.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vantorix::platform {

inline constexpr std::uint32_t kErrorSuccess = 0;
inline constexpr std::uint32_t kErrorAccessDenied = 5;
inline constexpr std::uint32_t kErrorInvalidParameter = 87;
inline constexpr std::uint32_t kErrorInvalidName = 123;
inline constexpr std::uint32_t kErrorServiceRequestTimeout = 1053;
inline constexpr std::uint32_t kErrorServiceAlreadyRunning = 1056;
inline constexpr std::uint32_t kErrorServiceDoesNotExist = 1060;
inline constexpr std::uint32_t kErrorServiceCannotAcceptControl = 1061;
inline constexpr std::uint32_t kErrorServiceNotActive = 1062;
inline constexpr std::uint32_t kErrorFailedServiceControllerConnect = 1063;
inline constexpr std::uint32_t kErrorServiceSpecificError = 1066;
inline constexpr std::uint32_t kErrorProcessAborted = 1067;
inline constexpr std::uint32_t kErrorServiceExists = 1073;

// Current states, numbered as the service manager numbers them.
inline constexpr std::uint32_t kServiceStopped = 1;
inline constexpr std::uint32_t kServiceStartPending = 2;
inline constexpr std::uint32_t kServiceStopPending = 3;
inline constexpr std::uint32_t kServiceRunning = 4;

inline constexpr std::uint32_t kServiceAcceptStop = 0x1;
inline constexpr std::uint32_t kServiceControlStop = 1;
inline constexpr std::uint32_t kServiceControlInterrogate = 4;

inline constexpr std::uint32_t kServiceWin32OwnProcess = 0x10;
inline constexpr std::uint32_t kServiceAutoStart = 2;
inline constexpr std::uint32_t kServiceDemandStart = 3;

// Environment variable whose value, the service name, marks a process
// started by the service manager.
inline constexpr const char* kServiceStartMarker = "VANTORIX_SERVICE_START";

// "STOPPED", "START_PENDING", ... ; "UNKNOWN(n)" for other numbers.
std::string ServiceStateName(std::uint32_t state);

struct ServiceDefinition {
  std::string name;  // letters, digits, '_', '-', '.'; not "." or ".."
  std::string display_name;
  std::string description;
  std::filesystem::path executable;  // started with no arguments
  std::uint32_t start_type = kServiceDemandStart;
  std::uint32_t service_type = kServiceWin32OwnProcess;
};

// One status report, as SetServiceStatus takes it.
struct ServiceStatus {
  std::uint32_t service_type = kServiceWin32OwnProcess;
  std::uint32_t current_state = 0;
  std::uint32_t controls_accepted = 0;
  std::uint32_t win32_exit_code = 0;
  std::uint32_t service_specific_exit_code = 0;
  std::uint32_t checkpoint = 0;
  std::uint32_t wait_hint_ms = 0;
};

// Status as a query returns it: the last report plus the process.
struct ServiceStatusProcess {
  ServiceStatus status;
  int process_id = 0;  // 0 when no process runs
};

// One recorded report of the latest run, with the wall-clock time it was made.
struct RecordedStatus {
  ServiceStatus status;
  int process_id = 0;
  std::int64_t unix_time_ms = 0;
};

// --- Manager side -----------------------------------------------------------

enum class ServiceDatabaseAccess { kConnect, kCreate };

// kErrorSuccess when the database can be used with this access (kCreate
// creates the folder when missing); kErrorAccessDenied otherwise.
std::uint32_t OpenServiceDatabase(ServiceDatabaseAccess access);

// kErrorServiceExists when a service of that name is installed; an existing
// service is never changed.
std::uint32_t CreateService(const ServiceDefinition& definition);

std::uint32_t QueryServiceDefinition(std::string_view name, ServiceDefinition* out);

// A recorded process that has gone without reporting STOPPED is reported as
// STOPPED with kErrorProcessAborted.
std::uint32_t QueryServiceStatus(std::string_view name, ServiceStatusProcess* out);

// Spawns the registered executable detached (own session, standard streams on
// /dev/null, the start marker and the platform root in its environment).
// kErrorServiceAlreadyRunning when its process is alive.
std::uint32_t StartService(std::string_view name);

// Delivers a control to the running service and returns the status after it.
// STOP goes over the control socket, or as SIGTERM when the socket cannot be
// reached. kErrorServiceNotActive when no process runs;
// kErrorServiceCannotAcceptControl when STOP is not accepted in its state.
std::uint32_t ControlService(std::string_view name, std::uint32_t control, ServiceStatus* out);

// Ends the service's process by force (SIGTERM, then SIGKILL after wait),
// only while process_id is still the process the database records for the
// service and that pid still carries the recorded start time, so a pid
// handed to another process is never signalled. kErrorSuccess when it
// ended; kErrorServiceNotActive when the recorded process is no longer that
// one (nothing was signalled); kErrorAccessDenied when it could not be ended.
std::uint32_t EndServiceProcess(std::string_view name, int process_id, std::chrono::milliseconds wait);

// Removes a stopped service. A service whose process is alive is refused with
// kErrorServiceAlreadyRunning (stop it first).
std::uint32_t DeleteService(std::string_view name);

// The reports of the service's latest run, oldest first.
std::vector<RecordedStatus> ReadStatusHistory(std::string_view name);

// Polls until the state is reached or the time has passed; the last status
// seen is stored in out. Returns whether the state was reached.
bool WaitForServiceState(std::string_view name, std::uint32_t state, std::chrono::milliseconds timeout,
                         ServiceStatusProcess* out = nullptr);

// --- Service side -----------------------------------------------------------

using ServiceMainFunction = void (*)(std::uint32_t argc, char** argv);
using ServiceControlHandler = void (*)(std::uint32_t control);

// Opaque, non-zero when valid.
using ServiceStatusHandle = std::uintptr_t;

// Connects the process to the manager and blocks: runs service_main on a
// thread of its own and delivers controls to the registered handler on the
// calling thread until service_main has returned. kErrorSuccess when it ran;
// kErrorFailedServiceControllerConnect when the process was not started as
// this service (no or another start marker). The marker is removed from the
// environment, so the service's own child processes never carry it. Call it
// from main before other threads exist.
std::uint32_t StartServiceCtrlDispatcher(std::string_view service_name, ServiceMainFunction service_main);

// Valid only inside a connected dispatcher and for its service name; 0 otherwise.
ServiceStatusHandle RegisterServiceCtrlHandler(std::string_view service_name, ServiceControlHandler handler);

// Records the report (status file and history; under systemd also an sd_notify
// datagram). False for an invalid handle or when it could not be recorded.
bool SetServiceStatus(ServiceStatusHandle handle, const ServiceStatus& status);

}  // namespace vantorix::platform
