// Service side of the service manager: the dispatcher, control delivery and
// status reports.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "Platform/diagnostics.h"
#include "Platform/linux/service_store.h"
#include "Platform/service_control.h"
#include "Platform/thread_name.h"

namespace vantorix::platform {
namespace {

namespace store = service_store;

constexpr ServiceStatusHandle kHandle = 0x5356;  // the one service of this process

struct Dispatcher {
  std::mutex mutex;  // guards name, connected, registered and the report sequence
  std::string name;
  bool connected = false;
  bool registered = false;
  std::atomic<ServiceControlHandler> handler{nullptr};
};

Dispatcher& GetDispatcher() {
  static Dispatcher dispatcher;
  return dispatcher;
}

// Written by the SIGTERM/SIGINT handler, read by the dispatcher loop.
std::atomic<int> g_signal_pipe_write{-1};

extern "C" void OnStopSignal(int) {
  int saved = errno;
  int fd = g_signal_pipe_write.load();
  if (fd >= 0) {
    char byte = 1;
    (void)!::write(fd, &byte, 1);
  }
  errno = saved;
}

// sd_notify without libsystemd: one datagram to $NOTIFY_SOCKET.
void NotifySystemd(const std::string& message) {
  const char* socket_path = std::getenv("NOTIFY_SOCKET");
  if (socket_path == nullptr || *socket_path == '\0') return;
  sockaddr_un addr{};
  std::size_t len = std::strlen(socket_path);
  if ((socket_path[0] != '/' && socket_path[0] != '@') || len >= sizeof(addr.sun_path)) return;
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, socket_path, len);
  if (addr.sun_path[0] == '@') addr.sun_path[0] = '\0';  // abstract namespace
  UniqueFd fd(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!fd) return;
  socklen_t addr_len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + len);
  (void)::sendto(fd.Get(), message.data(), message.size(), MSG_NOSIGNAL, reinterpret_cast<sockaddr*>(&addr), addr_len);
}

std::string SystemdMessage(const ServiceStatus& s) {
  switch (s.current_state) {
    case kServiceStartPending:
      return fmt::format("STATUS=Starting\nEXTEND_TIMEOUT_USEC={}\n", std::uint64_t{s.wait_hint_ms} * 1000);
    case kServiceRunning:
      return fmt::format("READY=1\nSTATUS=Running\nMAINPID={}\n", ::getpid());
    case kServiceStopPending:
      return fmt::format("STOPPING=1\nSTATUS=Stopping\nEXTEND_TIMEOUT_USEC={}\n", std::uint64_t{s.wait_hint_ms} * 1000);
    case kServiceStopped:
      return s.win32_exit_code == 0 ? std::string("STATUS=Stopped\n")
                                    : fmt::format("STATUS=Stopped (exit code {})\n", s.win32_exit_code);
    default:
      return {};
  }
}

// A peer may control the service when it runs as root or as the service's user.
bool PeerMayControl(int fd) {
  ucred cred{};
  socklen_t len = sizeof(cred);
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) return false;
  return cred.uid == 0 || cred.uid == ::geteuid();
}

UniqueFd ListenOnControlSocket(const std::string& name) {
  const std::string path = store::ControlSocketPath(name).string();
  sockaddr_un addr{};
  UniqueFd folder;
  if (!store::ControlSocketAddress(name, &folder, &addr)) return UniqueFd();
  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd) return fd;
  ::unlink(path.c_str());  // a stale socket of a process that died
  // Bind under a umask that leaves the socket 0600 from its first moment.
  mode_t old_mask = ::umask(0177);
  int rc = ::bind(fd.Get(), reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
  ::umask(old_mask);
  if (rc != 0 || ::listen(fd.Get(), 8) != 0) return UniqueFd();
  return fd;
}

// The identity of the socket file this process bound.
std::optional<std::pair<dev_t, ino_t>> SocketFileIdentity(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return std::nullopt;
  return std::make_pair(st.st_dev, st.st_ino);
}

void ServeControlConnection(int listen_fd) {
  UniqueFd conn(::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC));
  if (!conn || !PeerMayControl(conn.Get())) return;
  pollfd p{conn.Get(), POLLIN, 0};
  if (::poll(&p, 1, 1000) <= 0) return;
  std::uint32_t control = 0;
  if (::recv(conn.Get(), &control, sizeof(control), MSG_WAITALL) != static_cast<ssize_t>(sizeof(control))) return;
  if (auto handler = GetDispatcher().handler.load()) handler(control);
  std::uint32_t reply = kErrorSuccess;
  (void)::send(conn.Get(), &reply, sizeof(reply), MSG_NOSIGNAL);
}

struct SignalGuard {
  struct sigaction old_term {
  }, old_int{};
  SignalGuard() {
    struct sigaction sa {};
    sa.sa_handler = OnStopSignal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    ::sigaction(SIGTERM, &sa, &old_term);
    ::sigaction(SIGINT, &sa, &old_int);
  }
  ~SignalGuard() {
    ::sigaction(SIGTERM, &old_term, nullptr);
    ::sigaction(SIGINT, &old_int, nullptr);
  }
};

UniqueFd MakePipeEnd(int fds[2], int which) { return UniqueFd(fds[which]); }

}  // namespace

std::uint32_t StartServiceCtrlDispatcher(std::string_view service_name, ServiceMainFunction service_main) {
  const char* marker = std::getenv(kServiceStartMarker);
  if (marker == nullptr || service_name != marker || !store::IsValidServiceName(service_name) ||
      service_main == nullptr) {
    return kErrorFailedServiceControllerConnect;
  }
  Dispatcher& d = GetDispatcher();
  const std::string name(service_name);
  // The marker is consumed: programs the service starts must not pass for
  // the service. Only the main thread runs yet, so changing the environment
  // races with no reader.
  ::unsetenv(kServiceStartMarker);
  {
    std::lock_guard lock(d.mutex);
    if (d.connected) return kErrorServiceAlreadyRunning;
    d.connected = true;
    d.registered = false;
    d.name = name;
  }
  // A start by systemd has no folder yet; the reports need one.
  std::error_code ec;
  std::filesystem::create_directories(store::ServiceFolder(name), ec);
  {
    UniqueFd lock = store::LockService(name);
    store::ClearHistory(name);
  }

  int signal_fds[2] = {-1, -1};
  int done_fds[2] = {-1, -1};
  if (::pipe2(signal_fds, O_CLOEXEC | O_NONBLOCK) != 0 || ::pipe2(done_fds, O_CLOEXEC | O_NONBLOCK) != 0) {
    std::lock_guard lock(d.mutex);
    d.connected = false;
    return kErrorFailedServiceControllerConnect;
  }
  UniqueFd signal_read = MakePipeEnd(signal_fds, 0), signal_write = MakePipeEnd(signal_fds, 1);
  UniqueFd done_read = MakePipeEnd(done_fds, 0), done_write = MakePipeEnd(done_fds, 1);
  g_signal_pipe_write.store(signal_write.Get());
  SignalGuard signals;
  UniqueFd listener = ListenOnControlSocket(name);
  const std::string socket_path = store::ControlSocketPath(name).string();
  const auto socket_identity = listener ? SocketFileIdentity(socket_path) : std::nullopt;

  std::thread main_thread([service_main, fd = done_write.Get()] {
    SetCurrentThreadName("vx-service-main");
    service_main(0, nullptr);
    char byte = 1;
    (void)!::write(fd, &byte, 1);
  });

  // A stop signal is never lost: one that arrives before the service has
  // registered its handler waits here until it has.
  bool stop_pending = false;
  const auto drain_signals = [&] {
    char buffer[16];
    bool any = false;
    while (::read(signal_read.Get(), buffer, sizeof(buffer)) > 0) any = true;
    if (any) stop_pending = true;
  };
  const auto deliver_stop = [&] {
    if (!stop_pending) return;
    if (auto handler = d.handler.load()) {
      stop_pending = false;
      handler(kServiceControlStop);
    }
  };
  const auto service_ended = [&] {
    char byte = 0;
    return ::read(done_read.Get(), &byte, 1) == 1;
  };
  unsigned poll_failures = 0;
  while (true) {
    pollfd fds[3] = {{done_read.Get(), POLLIN, 0}, {signal_read.Get(), POLLIN, 0}, {listener.Get(), POLLIN, 0}};
    int n = ::poll(fds, listener ? 3 : 2, stop_pending ? 100 : -1);
    if (n < 0) {
      if (errno == EINTR) continue;
      // Control handling must outlive any poll failure: report it once, read
      // the stop signal and the service's end directly, pause, try again.
      const int error = errno;
      if (poll_failures == 0) {
        ReportDiagnostic(DiagnosticLevel::kError,
                         fmt::format("Service control: poll failed ({}); retrying, stop signals still handled",
                                     std::strerror(error)));
      }
      ++poll_failures;
      drain_signals();
      deliver_stop();
      if (service_ended()) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(std::min(10u << std::min(poll_failures, 7u), 1000u)));
      continue;
    }
    if (poll_failures > 0) {
      ReportDiagnostic(DiagnosticLevel::kWarning,
                       fmt::format("Service control: poll works again after {} failures", poll_failures));
      poll_failures = 0;
    }
    if (fds[0].revents != 0) break;
    if (fds[1].revents & POLLIN) drain_signals();
    deliver_stop();
    if (listener && (fds[2].revents & POLLIN)) ServeControlConnection(listener.Get());
  }
  main_thread.join();

  g_signal_pipe_write.store(-1);
  // Only our own socket: once STOPPED was reported, a new instance may
  // already have bound its socket under the same name.
  if (socket_identity && SocketFileIdentity(socket_path) == socket_identity) ::unlink(socket_path.c_str());
  std::lock_guard lock(d.mutex);
  d.connected = false;
  d.registered = false;
  d.handler.store(nullptr);
  return kErrorSuccess;
}

ServiceStatusHandle RegisterServiceCtrlHandler(std::string_view service_name, ServiceControlHandler handler) {
  Dispatcher& d = GetDispatcher();
  std::lock_guard lock(d.mutex);
  if (!d.connected || service_name != d.name || handler == nullptr) return 0;
  d.handler.store(handler);
  d.registered = true;
  return kHandle;
}

bool SetServiceStatus(ServiceStatusHandle handle, const ServiceStatus& status) {
  Dispatcher& d = GetDispatcher();
  // Reports are serialised: the file and the history keep their order.
  std::lock_guard lock(d.mutex);
  if (handle != kHandle || !d.connected || !d.registered) return false;
  store::StoredStatus stored;
  stored.status = status;
  stored.process_id = ::getpid();
  stored.process_start_ticks = store::ProcessStartTicks(stored.process_id).value_or(0);
  stored.unix_time_ms = store::NowUnixMs();
  bool ok = false;
  {
    UniqueFd folder_lock = store::LockService(d.name);
    ok = store::WriteStatus(d.name, stored);
    ok = store::AppendHistory(d.name, stored) && ok;
  }
  NotifySystemd(SystemdMessage(status));
  return ok;
}

}  // namespace vantorix::platform
