#include "Platform/process_end.h"

#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <string>

#include "Platform/proc_process.h"
#include "Platform/safe_file.h"
#include "Platform/unique_fd.h"

namespace vantorix::platform {
namespace {

int PidfdOpen(std::uint32_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, static_cast<pid_t>(pid), 0)); }

int PidfdSignal(int pidfd, int signal) {
  return static_cast<int>(::syscall(SYS_pidfd_send_signal, pidfd, signal, nullptr, 0));
}

// True once the pinned process has ended (the pidfd turns readable).
bool WaitForEnd(int pidfd, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    pollfd entry{pidfd, POLLIN, 0};
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    const int ready = ::poll(&entry, 1, static_cast<int>(std::max<std::int64_t>(left.count(), 0)));
    if (ready > 0) return true;
    if (ready == 0) return false;
    if (errno != EINTR) return false;
  }
}

}  // namespace

std::uint64_t ProcessStartTicks(std::uint32_t pid) {
  // The live process table, never the system root: only real processes are
  // signalled, even while a test points the system root at a fixture tree.
  const std::optional<std::string> text = ReadRegularFileText("/proc/" + std::to_string(pid) + "/stat", 4096);
  if (!text) return 0;
  const auto stat = ParseProcStat(*text);
  return stat ? stat->start_time_ticks : 0;
}

std::string LiveExecutablePath(std::uint32_t pid) {
  // Live for the same reason as the start time: it decides what is signalled.
  char target[4096];
  const std::string link = "/proc/" + std::to_string(pid) + "/exe";
  const ssize_t size = ::readlink(link.c_str(), target, sizeof target);
  return size > 0 ? std::string(target, static_cast<std::size_t>(size)) : std::string();
}

EndProcessResult EndRecordedProcess(std::uint32_t pid, std::uint64_t start_time_ticks, std::chrono::milliseconds grace,
                                    std::chrono::milliseconds kill_wait) {
  if (pid == 0 || start_time_ticks == 0) return EndProcessResult::kNotRunning;
  UniqueFd pidfd(PidfdOpen(pid));
  if (!pidfd) return errno == ESRCH ? EndProcessResult::kNotRunning : EndProcessResult::kFailed;
  // Pinned now: the pid can no longer pass to another process while the
  // pidfd is open, so this check holds for the signals below.
  if (ProcessStartTicks(pid) != start_time_ticks) return EndProcessResult::kNotRunning;
  if (WaitForEnd(pidfd.Get(), std::chrono::milliseconds(0))) return EndProcessResult::kNotRunning;
  if (PidfdSignal(pidfd.Get(), SIGTERM) != 0) {
    return errno == ESRCH ? EndProcessResult::kNotRunning : EndProcessResult::kFailed;
  }
  if (WaitForEnd(pidfd.Get(), grace)) return EndProcessResult::kEnded;
  if (PidfdSignal(pidfd.Get(), SIGKILL) != 0 && errno != ESRCH) return EndProcessResult::kFailed;
  return WaitForEnd(pidfd.Get(), kill_wait) ? EndProcessResult::kEnded : EndProcessResult::kFailed;
}

}  // namespace vantorix::platform
