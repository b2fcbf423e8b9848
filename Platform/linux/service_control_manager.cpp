// Manager side of the service database: install, query, start, control, delete.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "Platform/current_process.h"
#include "Platform/linux/service_store.h"
#include "Platform/paths.h"
#include "Platform/process_end.h"
#include "Platform/program_search.h"
#include "Platform/service_control.h"

namespace vantorix::platform {
namespace {

namespace store = service_store;
namespace fs = std::filesystem;

bool HasLineBreakOrNul(std::string_view text) {
  return text.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos;
}

bool ServiceInstalled(std::string_view name) {
  std::error_code ec;
  return fs::is_regular_file(store::DefinitionPath(name), ec);
}

// The environment of a started service: ours, without a start marker or
// notification socket of our own, plus the marker and the platform root, and
// PATH set to the system folders (whatever the console that started it had).
std::vector<std::string> ServiceEnvironment(std::string_view name) {
  const std::string marker_prefix = std::string(kServiceStartMarker) + "=";
  std::vector<std::string> env;
  for (std::string& entry : CurrentEnvironment()) {
    if (entry.starts_with(marker_prefix) || entry.starts_with("NOTIFY_SOCKET=") ||
        entry.starts_with("VANTORIX_PLATFORM_ROOT=")) {
      continue;
    }
    env.push_back(std::move(entry));
  }
  env.push_back(marker_prefix + std::string(name));
  const auto root = PlatformRoot();
  if (!root.empty()) env.push_back("VANTORIX_PLATFORM_ROOT=" + root.string());
  return WithSystemProgramPath(std::move(env));
}

// One report of the start-up pipe: the started process's id, or why its
// execve failed.
struct StartReport {
  enum Kind : int { kPid = 1, kExecError = 2, kForkError = 3 } kind;
  int value;
};

// Only async-signal-safe calls from here to execve: the starter may have
// other threads, whose locks the copy holds as they were.
void WriteReport(int fd, StartReport::Kind kind, int value) {
  const StartReport report{kind, value};
  (void)!::write(fd, &report, sizeof report);  // smaller than PIPE_BUF: one whole write
}

[[noreturn]] void ExecService(const char* exe, char* const* argv, char* const* envp, int report_fd) {
  // The report descriptor moves to 3 (closed by the exec); nothing else of
  // the starter's reaches the service.
  if (report_fd != 3 && ::dup3(report_fd, 3, O_CLOEXEC) < 0) {
    WriteReport(report_fd, StartReport::kExecError, errno);
    ::_exit(127);
  }
  ::close_range(4, ~0U, 0);
  const int null_fd = ::open("/dev/null", O_RDWR);
  if (null_fd >= 0) {
    for (int fd = 0; fd <= 2; ++fd) ::dup2(null_fd, fd);
    if (null_fd > 2 && null_fd != 3) ::close(null_fd);
  }
  (void)!::chdir("/");
  struct sigaction defaults {};
  defaults.sa_handler = SIG_DFL;
  for (int signal_number = 1; signal_number < NSIG; ++signal_number) ::sigaction(signal_number, &defaults, nullptr);
  sigset_t empty;
  sigemptyset(&empty);
  ::sigprocmask(SIG_SETMASK, &empty, nullptr);
  ::execve(exe, argv, envp);
  WriteReport(3, StartReport::kExecError, errno);
  ::_exit(127);
}

// Starts the executable, with no arguments, detached: an intermediate child
// starts a new session and forks the service, then ends at once and is reaped
// here, so the service is never a child of the caller and no caller, however
// long it lives, keeps a zombie of a service that exited.
std::uint32_t SpawnDetached(const ServiceDefinition& definition, int* pid_out) {
  std::vector<std::string> env_strings = ServiceEnvironment(definition.name);
  std::vector<char*> envp;
  for (auto& s : env_strings) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::string exe = definition.executable.string();
  char* argv[] = {exe.data(), nullptr};

  int report_pipe[2];
  if (::pipe2(report_pipe, O_CLOEXEC) != 0) return kErrorAccessDenied;
  UniqueFd read_end(report_pipe[0]);
  UniqueFd write_end(report_pipe[1]);
  const pid_t middle = ::_Fork();  // no fork handlers: the child runs only what is written here
  if (middle < 0) return kErrorAccessDenied;
  if (middle == 0) {
    ::setsid();
    const pid_t service = ::_Fork();
    if (service == 0) ExecService(exe.c_str(), argv, envp.data(), write_end.Get());
    if (service < 0) {
      WriteReport(write_end.Get(), StartReport::kForkError, errno);
    } else {
      WriteReport(write_end.Get(), StartReport::kPid, service);
    }
    ::_exit(0);
  }
  write_end.Reset();
  int status = 0;
  while (::waitpid(middle, &status, 0) < 0 && errno == EINTR) {
  }
  // Until EOF: the service's copy of the pipe closes at its exec.
  pid_t pid = 0;
  int start_error = 0;
  StartReport report{};
  for (;;) {
    const ssize_t n = ::read(read_end.Get(), &report, sizeof report);
    if (n < 0 && errno == EINTR) continue;
    if (n != static_cast<ssize_t>(sizeof report)) break;
    if (report.kind == StartReport::kPid)
      pid = report.value;
    else
      start_error = report.value != 0 ? report.value : EIO;
  }
  if (pid <= 0 || start_error != 0) {
    // ERROR_FILE_NOT_FOUND (2) / ERROR_ACCESS_DENIED (5), as the manager reports a bad image path.
    return start_error == ENOENT ? 2u : kErrorAccessDenied;
  }
  *pid_out = pid;
  return kErrorSuccess;
}

// The status with a vanished process turned into STOPPED (aborted).
store::StoredStatus CurrentStatus(std::string_view name) {
  auto stored = store::ReadStatus(name).value_or(store::StoredStatus{});
  if (stored.status.current_state == 0) stored.status.current_state = kServiceStopped;
  if (stored.status.current_state != kServiceStopped && !store::IsRecordedProcessAlive(stored)) {
    stored.status.current_state = kServiceStopped;
    stored.status.controls_accepted = 0;
    stored.status.checkpoint = 0;
    stored.status.wait_hint_ms = 0;
    stored.status.win32_exit_code = kErrorProcessAborted;
    stored.process_id = 0;
    stored.process_start_ticks = 0;
  }
  if (stored.status.current_state == kServiceStopped) {
    stored.process_id = 0;
    stored.process_start_ticks = 0;
  }
  return stored;
}

// Sends the control over the service's socket and waits for the handler to
// have run. False when the socket cannot be reached.
bool SendControlOverSocket(std::string_view name, std::uint32_t control) {
  sockaddr_un addr{};
  UniqueFd folder;
  if (!store::ControlSocketAddress(name, &folder, &addr)) return false;
  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) return false;
  if (::connect(fd.Get(), reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) return false;
  if (::send(fd.Get(), &control, sizeof(control), MSG_NOSIGNAL) != static_cast<ssize_t>(sizeof(control))) {
    return false;
  }
  // The dispatcher answers once the handler has returned; the handler of a
  // STOP only reports and signals, so a few seconds is ample.
  pollfd p{fd.Get(), POLLIN, 0};
  if (::poll(&p, 1, 5000) <= 0) return true;  // delivered; the answer is late
  std::uint32_t reply = 0;
  (void)::recv(fd.Get(), &reply, sizeof(reply), 0);
  return true;
}

}  // namespace

std::string ServiceStateName(std::uint32_t state) {
  switch (state) {
    case kServiceStopped:
      return "STOPPED";
    case kServiceStartPending:
      return "START_PENDING";
    case kServiceStopPending:
      return "STOP_PENDING";
    case kServiceRunning:
      return "RUNNING";
    case 5:
      return "CONTINUE_PENDING";
    case 6:
      return "PAUSE_PENDING";
    case 7:
      return "PAUSED";
    default:
      return fmt::format("UNKNOWN({})", state);
  }
}

std::uint32_t OpenServiceDatabase(ServiceDatabaseAccess access) {
  const fs::path folder = ServicesFolder();
  std::error_code ec;
  if (access == ServiceDatabaseAccess::kCreate) {
    fs::create_directories(folder, ec);
    if (ec) return kErrorAccessDenied;
    return ::access(folder.c_str(), R_OK | W_OK | X_OK) == 0 ? kErrorSuccess : kErrorAccessDenied;
  }
  // Connecting to a database that does not exist yet succeeds, as it does on
  // a machine with no services of ours: the lookups then find nothing.
  if (!fs::exists(folder, ec)) return kErrorSuccess;
  return ::access(folder.c_str(), R_OK | X_OK) == 0 ? kErrorSuccess : kErrorAccessDenied;
}

std::uint32_t CreateService(const ServiceDefinition& definition) {
  if (!store::IsValidServiceName(definition.name)) return kErrorInvalidName;
  if (definition.executable.empty() || HasLineBreakOrNul(definition.display_name) ||
      HasLineBreakOrNul(definition.description) || HasLineBreakOrNul(definition.executable.string())) {
    return kErrorInvalidParameter;
  }
  if (OpenServiceDatabase(ServiceDatabaseAccess::kCreate) != kErrorSuccess) return kErrorAccessDenied;
  const fs::path folder = store::ServiceFolder(definition.name);
  // mkdir is the atomic claim of the name: of two installs, one gets EEXIST.
  if (::mkdir(folder.c_str(), 0755) != 0) {
    if (errno == EEXIST) {
      // A folder without a definition is the remains of a failed install.
      if (ServiceInstalled(definition.name)) return kErrorServiceExists;
    } else {
      return kErrorAccessDenied;
    }
  }
  UniqueFd lock = store::LockService(definition.name);
  if (!lock) return kErrorAccessDenied;
  if (ServiceInstalled(definition.name)) return kErrorServiceExists;
  store::StoredStatus stopped;
  stopped.status.current_state = kServiceStopped;
  stopped.unix_time_ms = store::NowUnixMs();
  if (!store::WriteStatus(definition.name, stopped) ||
      !store::ReplaceStoreFile(store::DefinitionPath(definition.name), store::SerializeDefinition(definition))) {
    return kErrorAccessDenied;
  }
  return kErrorSuccess;
}

std::uint32_t QueryServiceDefinition(std::string_view name, ServiceDefinition* out) {
  if (!store::IsValidServiceName(name)) return kErrorInvalidName;
  auto text = store::ReadStoreFile(store::DefinitionPath(name));
  if (!text) return kErrorServiceDoesNotExist;
  auto definition = store::ParseDefinition(name, *text);
  if (!definition) return kErrorServiceDoesNotExist;
  if (out != nullptr) *out = std::move(*definition);
  return kErrorSuccess;
}

std::uint32_t QueryServiceStatus(std::string_view name, ServiceStatusProcess* out) {
  if (!store::IsValidServiceName(name)) return kErrorInvalidName;
  if (!ServiceInstalled(name)) return kErrorServiceDoesNotExist;
  auto stored = CurrentStatus(name);
  if (out != nullptr) {
    out->status = stored.status;
    out->process_id = stored.process_id;
  }
  return kErrorSuccess;
}

std::uint32_t StartService(std::string_view name) {
  ServiceDefinition definition;
  if (std::uint32_t rc = QueryServiceDefinition(name, &definition); rc != kErrorSuccess) return rc;
  // Held until the new process is recorded, so that its first report (which
  // takes the same lock) always follows the START_PENDING written here.
  UniqueFd lock = store::LockService(name);
  if (!lock) return kErrorAccessDenied;
  auto current = CurrentStatus(name);
  if (current.status.current_state != kServiceStopped) return kErrorServiceAlreadyRunning;
  int pid = 0;
  if (std::uint32_t rc = SpawnDetached(definition, &pid); rc != kErrorSuccess) return rc;
  store::StoredStatus starting;
  starting.status.current_state = kServiceStartPending;
  starting.status.wait_hint_ms = 2000;
  starting.process_id = pid;
  // The child may not have a stat record yet only in theory; 0 skips the reuse check.
  starting.process_start_ticks = store::ProcessStartTicks(pid).value_or(0);
  starting.unix_time_ms = store::NowUnixMs();
  store::WriteStatus(name, starting);
  return kErrorSuccess;
}

std::uint32_t ControlService(std::string_view name, std::uint32_t control, ServiceStatus* out) {
  if (!store::IsValidServiceName(name)) return kErrorInvalidName;
  if (!ServiceInstalled(name)) return kErrorServiceDoesNotExist;
  auto current = CurrentStatus(name);
  if (current.status.current_state == kServiceStopped) return kErrorServiceNotActive;
  if (control == kServiceControlStop && (current.status.controls_accepted & kServiceAcceptStop) == 0) {
    return kErrorServiceCannotAcceptControl;
  }
  if (!SendControlOverSocket(name, control)) {
    if (control != kServiceControlStop) return kErrorServiceCannotAcceptControl;
    // No socket: SIGTERM, which the dispatcher turns into STOP. The start
    // time was checked a moment ago, so the pid is still the service's.
    if (::kill(current.process_id, SIGTERM) != 0) return kErrorServiceNotActive;
  }
  if (out != nullptr) *out = CurrentStatus(name).status;
  return kErrorSuccess;
}

std::uint32_t EndServiceProcess(std::string_view name, int process_id, std::chrono::milliseconds wait) {
  if (!store::IsValidServiceName(name)) return kErrorInvalidName;
  if (!ServiceInstalled(name)) return kErrorServiceDoesNotExist;
  const store::StoredStatus stored = store::ReadStatus(name).value_or(store::StoredStatus{});
  if (process_id <= 0 || stored.process_id != process_id || stored.process_start_ticks == 0) {
    return kErrorServiceNotActive;
  }
  switch (EndRecordedProcess(static_cast<std::uint32_t>(process_id), stored.process_start_ticks,
                             std::chrono::milliseconds(0), wait)) {
    case EndProcessResult::kEnded:
      return kErrorSuccess;
    case EndProcessResult::kNotRunning:
      return kErrorServiceNotActive;
    case EndProcessResult::kFailed:
      break;
  }
  return kErrorAccessDenied;
}

std::uint32_t DeleteService(std::string_view name) {
  if (!store::IsValidServiceName(name)) return kErrorInvalidName;
  if (!ServiceInstalled(name)) return kErrorServiceDoesNotExist;
  {
    UniqueFd lock = store::LockService(name);
    if (!lock) return kErrorAccessDenied;
    if (CurrentStatus(name).status.current_state != kServiceStopped) return kErrorServiceAlreadyRunning;
    std::error_code ec;
    fs::remove(store::DefinitionPath(name), ec);
    if (ec) return kErrorAccessDenied;
  }
  std::error_code ec;
  fs::remove_all(store::ServiceFolder(name), ec);
  return kErrorSuccess;
}

std::vector<RecordedStatus> ReadStatusHistory(std::string_view name) {
  std::vector<RecordedStatus> result;
  if (!store::IsValidServiceName(name)) return result;
  auto text = store::ReadStoreFile(store::ServiceFolder(name) / "status-history");
  if (!text) return result;
  std::string_view rest(*text);
  while (!rest.empty()) {
    std::size_t end = rest.find('\n');
    if (auto record = store::ParseHistoryLine(rest.substr(0, end))) result.push_back(*record);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
  }
  return result;
}

bool WaitForServiceState(std::string_view name, std::uint32_t state, std::chrono::milliseconds timeout,
                         ServiceStatusProcess* out) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (true) {
    ServiceStatusProcess status;
    bool ok = QueryServiceStatus(name, &status) == kErrorSuccess;
    if (out != nullptr && ok) *out = status;
    if (ok && status.status.current_state == state) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

}  // namespace vantorix::platform
