#include "Platform/child_process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <set>
#include <thread>

#include "Platform/unique_fd.h"

namespace vantorix::platform {
namespace {

struct Children {
  std::mutex mutex;      // guards pids and every waitpid/kill of them
  std::set<pid_t> pids;  // started and not yet reaped
};

Children& GetChildren() {
  static Children* children = new Children();  // outlives exit handlers
  return *children;
}

int DecodeStatus(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

// Under the lock: reaps pid if it has exited.
std::optional<int> TryReapLocked(Children& children, pid_t pid) {
  if (children.pids.count(pid) == 0) return std::nullopt;
  int status = 0;
  const pid_t r = ::waitpid(pid, &status, WNOHANG);
  if (r == pid) {
    children.pids.erase(pid);
    return DecodeStatus(status);
  }
  if (r < 0 && errno == ECHILD) {  // reaped elsewhere: no longer ours to signal
    children.pids.erase(pid);
    return -1;
  }
  return std::nullopt;
}

}  // namespace

std::optional<ChildProcess> ChildProcess::Spawn(const SpawnRequest& request, int* error) {
  std::vector<std::string> args;
  args.push_back(request.executable.string());
  args.insert(args.end(), request.arguments.begin(), request.arguments.end());
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> env = request.environment;
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (!request.working_folder.empty()) {
    posix_spawn_file_actions_addchdir_np(&actions, request.working_folder.c_str());
  }
  // Only the standard descriptors (and the ones given as 3 and 4) reach the
  // child: whatever this process (or a library in it) opened without
  // O_CLOEXEC stays here.
  if (request.descriptor_4 >= 0 && request.descriptor_3 < 0) {
    *error = EINVAL;
    posix_spawn_file_actions_destroy(&actions);
    return std::nullopt;
  }
  UniqueFd moved[2];
  int first_closed = STDERR_FILENO + 1;
  const int given[2] = {request.descriptor_3, request.descriptor_4};
  for (int i = 0; i < 2; ++i) {
    int source = given[i];
    if (source < 0) continue;
    if (source <= 4) {
      // dup2 onto itself would keep close-on-exec, and the other dup2 could
      // overwrite it first: go through a copy above both.
      moved[i].Reset(::fcntl(source, F_DUPFD_CLOEXEC, 5));
      if (!moved[i]) {
        *error = errno;
        posix_spawn_file_actions_destroy(&actions);
        return std::nullopt;
      }
      source = moved[i].Get();
    }
    posix_spawn_file_actions_adddup2(&actions, source, 3 + i);
    first_closed = 4 + i;
  }
  posix_spawn_file_actions_addclosefrom_np(&actions, first_closed);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t empty;
  sigemptyset(&empty);
  sigset_t defaults;
  sigemptyset(&defaults);
  for (int s : {SIGTERM, SIGINT, SIGHUP, SIGPIPE, SIGCHLD, SIGUSR1, SIGUSR2}) sigaddset(&defaults, s);
  posix_spawnattr_setsigmask(&attr, &empty);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  if (request.new_session) flags = static_cast<short>(flags | POSIX_SPAWN_SETSID);
  posix_spawnattr_setflags(&attr, flags);

  Children& children = GetChildren();
  pid_t pid = 0;
  int rc = 0;
  std::optional<ProcessExitWatch> exit_watch;
  {
    std::lock_guard lock(children.mutex);
    rc = ::posix_spawn(&pid, args[0].c_str(), &actions, &attr, argv.data(), envp.data());
    if (rc == 0) {
      children.pids.insert(pid);
      // Before any reap can free the process id for another process.
      exit_watch = ProcessExitWatch::Open(pid);
    }
  }
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) {
    *error = rc;
    return std::nullopt;
  }
  *error = 0;
  return ChildProcess(pid, std::move(exit_watch));
}

bool ChildProcess::IsRunning() { return !ExitCode().has_value(); }

std::optional<int> ChildProcess::ExitCode() {
  if (exit_code_ || pid_ <= 0) return exit_code_;
  Children& children = GetChildren();
  std::lock_guard lock(children.mutex);
  if (children.pids.count(pid_) == 0) {
    exit_code_ = -1;  // reaped by a kill-all
    return exit_code_;
  }
  exit_code_ = TryReapLocked(children, pid_);
  return exit_code_;
}

bool ChildProcess::Signal(int signal_number) {
  if (exit_code_) return false;
  return SignalOwnChild(pid_, signal_number);
}

bool ChildProcess::WaitForExit(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  if (exit_watch_) {
    // Once the descriptor is readable the child is a zombie: the reap succeeds.
    if (IsRunning()) exit_watch_->WaitForExit(timeout);
    return !IsRunning();
  }
  while (IsRunning()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

bool SignalOwnChild(pid_t pid, int signal_number) {
  Children& children = GetChildren();
  std::lock_guard lock(children.mutex);
  if (children.pids.count(pid) == 0) return false;
  return ::kill(pid, signal_number) == 0;
}

void KillAndReapOwnChild(pid_t pid, std::chrono::milliseconds timeout) {
  Children& children = GetChildren();
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  {
    std::lock_guard lock(children.mutex);
    if (children.pids.count(pid) == 0) return;
    ::kill(pid, SIGKILL);
  }
  for (;;) {
    {
      std::lock_guard lock(children.mutex);
      if (children.pids.count(pid) == 0 || TryReapLocked(children, pid)) return;
    }
    if (std::chrono::steady_clock::now() >= deadline) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

}  // namespace vantorix::platform
