#pragma once
// Long-running child processes that we start and stop ourselves (in place of
// CreateProcess, TerminateProcess and taskkill).
//
// Signals only ever reach a child of ours that has not been reaped yet: until
// we reap it its process id cannot be reused, so a kill never hits an
// unrelated process. Reaping and signalling share one process-wide lock.
// Thread safety: all functions are thread-safe; one ChildProcess object is
// used by one thread at a time.

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "Platform/process_exit_watch.h"

namespace vantorix::platform {

struct SpawnRequest {
  std::filesystem::path executable;      // absolute path, run directly (no shell)
  std::vector<std::string> arguments;    // after argv[0]
  std::vector<std::string> environment;  // the child's whole environment, "NAME=value"
  std::filesystem::path working_folder;  // empty: ours
  // A descriptor of ours that the child receives as its descriptor 3 (-1:
  // none). Every other descriptor above the standard three stays here.
  int descriptor_3 = -1;
  // The same for descriptor 4 (only beside a descriptor 3).
  int descriptor_4 = -1;
  // The child starts a session of its own, so a signal to our session or
  // process group (a service's stop) does not reach it.
  bool new_session = false;
};

class ChildProcess {
 public:
  // Starts the child; nullopt with *error = errno on failure.
  static std::optional<ChildProcess> Spawn(const SpawnRequest& request, int* error);

  pid_t Pid() const { return pid_; }
  // Reaps the child when it has exited; true while it runs.
  bool IsRunning();
  // Exit status, or 128 + signal number; nullopt while it runs.
  std::optional<int> ExitCode();
  // Sends a signal while the child is not reaped; false otherwise.
  bool Signal(int signal_number);
  // Waits until the child has exited; true when it has.
  bool WaitForExit(std::chrono::milliseconds timeout);
  // A descriptor that turns readable when the child exits (for a poll that
  // waits on more than the child); -1 when the kernel gave none. Valid while
  // this object lives.
  int ExitDescriptor() const { return exit_watch_ ? exit_watch_->Descriptor() : -1; }

 private:
  ChildProcess(pid_t pid, std::optional<ProcessExitWatch> exit_watch) : pid_(pid), exit_watch_(std::move(exit_watch)) {}
  pid_t pid_ = 0;
  std::optional<int> exit_code_;
  std::optional<ProcessExitWatch> exit_watch_;
};

// Signals a process id only when it is a child we started and have not reaped.
bool SignalOwnChild(pid_t pid, int signal_number);
// Kills (SIGKILL) and reaps such a child, waiting at most timeout for it.
void KillAndReapOwnChild(pid_t pid, std::chrono::milliseconds timeout);

}  // namespace vantorix::platform
