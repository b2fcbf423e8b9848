/*
 * Runs a program with a time limit and captures its output. RunProcess resolves the program,
 * prepares a pipe and the spawn settings, starts the child, then drains the pipe until end of file
 * or the deadline. The exit status is collected last, and a child that outlives the deadline is
 * killed together with its process group. One deadline covers both the reading and the final wait.
 */
#include "Platform/process_runner.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

#include "Platform/current_process.h"
#include "Platform/program_search.h"
#include "Platform/unique_fd.h"

namespace vantorix::platform {
namespace {

using Clock = std::chrono::steady_clock;

// Ties both spawn objects to scope, so the early returns in RunProcess release them. Copying is
// disabled because two copies would destroy the same objects twice.
struct SpawnAttributes {
  posix_spawnattr_t attr;
  posix_spawn_file_actions_t actions;
  SpawnAttributes() {
    posix_spawnattr_init(&attr);
    posix_spawn_file_actions_init(&actions);
  }
  ~SpawnAttributes() {
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
  }
  SpawnAttributes(const SpawnAttributes&) = delete;
  SpawnAttributes& operator=(const SpawnAttributes&) = delete;
};

void RecordExitStatus(int status, ProcessRunResult& result) {
  if (WIFEXITED(status)) {
    result.exited = true;
    result.exit_code = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    result.term_signal = WTERMSIG(status);
  }
}

// Reaps pid, waiting at most until deadline; true when reaped.
bool WaitUntil(pid_t pid, Clock::time_point deadline, ProcessRunResult& result) {
  for (;;) {
    int status = 0;
    const pid_t got = ::waitpid(pid, &status, WNOHANG);
    if (got == pid) {
      RecordExitStatus(status, result);
      return true;
    }
    if (got < 0 && errno != EINTR) return true;  // not our child any more
    // Checked after waitpid, so even a deadline already passed gets one attempt to reap.
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

// The child leads its own group, so the negative pid also reaches descendants that stayed in it.
// The blocking wait then leaves no zombie.
void KillAndReap(pid_t pid, ProcessRunResult& result) {
  ::kill(-pid, SIGKILL);
  ::kill(pid, SIGKILL);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  RecordExitStatus(status, result);
  result.timed_out = true;
}

}  // namespace

ProcessRunResult RunProcess(const std::vector<std::string>& argv, const ProcessRunOptions& options) {
  ProcessRunResult result;
  if (argv.empty() || argv[0].empty()) {
    result.spawn_error = EINVAL;
    return result;
  }
  std::string program = argv[0];
  if (options.search_path && program.find('/') == std::string::npos) {
    program = FindSystemProgram(program).string();
    if (program.empty()) {
      result.spawn_error = ENOENT;
      return result;
    }
  }
  int pipe_fds[2];
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) {
    result.spawn_error = errno;
    return result;
  }
  UniqueFd read_end(pipe_fds[0]);
  UniqueFd write_end(pipe_fds[1]);

  SpawnAttributes spawn;
  posix_spawn_file_actions_addopen(&spawn.actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  // File actions run in the order added. The pipe must be duplicated before the closefrom action
  // closes the higher descriptors, and the duplicates do not carry O_CLOEXEC, so they survive the
  // exec.
  posix_spawn_file_actions_adddup2(&spawn.actions, write_end.Get(), STDOUT_FILENO);
  if (options.merge_stderr) {
    posix_spawn_file_actions_adddup2(&spawn.actions, write_end.Get(), STDERR_FILENO);
  } else {
    posix_spawn_file_actions_addopen(&spawn.actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  }
  // Descriptors of the service opened without O_CLOEXEC never reach the child.
  posix_spawn_file_actions_addclosefrom_np(&spawn.actions, STDERR_FILENO + 1);
  // Blocked and ignored signals are inherited across exec, so the child gets an empty mask and
  // default handling. SIGKILL and SIGSTOP are taken out because their handling cannot be changed.
  sigset_t empty_mask, default_signals;
  sigemptyset(&empty_mask);
  sigfillset(&default_signals);
  sigdelset(&default_signals, SIGKILL);
  sigdelset(&default_signals, SIGSTOP);
  posix_spawnattr_setsigmask(&spawn.attr, &empty_mask);
  posix_spawnattr_setsigdefault(&spawn.attr, &default_signals);
  // Group 0 makes the child the leader of a new group whose id is its pid; KillAndReap relies on
  // that.
  posix_spawnattr_setpgroup(&spawn.attr, 0);
  posix_spawnattr_setflags(&spawn.attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETPGROUP);

  std::vector<char*> args;
  // The pointers refer to strings in argv and environment, which must stay unchanged until
  // posix_spawn returns.
  args.reserve(argv.size() + 1);
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  std::vector<std::string> environment = WithSystemProgramPath(CurrentEnvironment());
  std::vector<char*> envp;
  envp.reserve(environment.size() + 1);
  for (auto& entry : environment) envp.push_back(entry.data());
  envp.push_back(nullptr);

  pid_t pid = -1;
  const int rc = ::posix_spawn(&pid, program.c_str(), &spawn.actions, &spawn.attr, args.data(), envp.data());
  // While the parent holds a write end, read never reports end of file, and the loop would run
  // until the deadline.
  write_end.Reset();
  if (rc != 0) {
    result.spawn_error = rc;
    return result;
  }
  result.started = true;

  const auto deadline = Clock::now() + options.time_limit;
  char buffer[8192];
  bool open = true;
  while (open) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) {
      KillAndReap(pid, result);
      return result;
    }
    pollfd pfd{read_end.Get(), POLLIN, 0};
    const int ready = ::poll(&pfd, 1, static_cast<int>(std::min<long long>(left.count(), 1000)));
    if (ready < 0 && errno != EINTR) break;
    if (ready <= 0) continue;
    const ssize_t n = ::read(read_end.Get(), buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      break;
    }
    if (n == 0) {
      open = false;
      break;
    }
    // Reading goes on after the limit so that the child does not block on a full pipe. With a
    // limit of 10000 and 8192 bytes stored, a read of 4000 keeps 1808 and sets output_truncated.
    const std::size_t room = options.max_output_bytes - std::min(options.max_output_bytes, result.output.size());
    const std::size_t take = std::min(room, static_cast<std::size_t>(n));
    result.output.append(buffer, take);
    if (take < static_cast<std::size_t>(n)) result.output_truncated = true;
  }
  // End of file only means the write ends are closed; the child may still be running, so it gets
  // the time left.
  if (!WaitUntil(pid, deadline, result)) KillAndReap(pid, result);
  return result;
}

}  // namespace vantorix::platform
