#pragma once
// Runs a child program by argument vector (never through a shell), waits for
// it within a time limit and captures its standard output.
//
// The child gets /dev/null as standard input, no other descriptor of ours, a
// clean signal mask and default signal actions, our environment with PATH
// set to the system folders (program_search.h), and its own process group.
// At the time limit the whole group
// is killed with SIGKILL and reaped. Output beyond max_output_bytes is read and
// discarded, so a chatty child never blocks on a full pipe.
// Thread-safe: each call owns its child; it never waits for other children.

#include <chrono>
#include <cstddef>
#include <string>
#include <vector>

namespace vantorix::platform {

struct ProcessRunOptions {
  std::chrono::milliseconds time_limit{30000};
  std::size_t max_output_bytes = 4u << 20;
  // Standard error joins standard output; otherwise it goes to /dev/null.
  bool merge_stderr = false;
  // argv[0] without a '/' is looked up in the system folders
  // (FindSystemProgram), never in the PATH we were started with; not found
  // gives spawn_error ENOENT. Off: argv[0] is run as the path it is.
  bool search_path = true;
};

struct ProcessRunResult {
  bool started = false;    // the child was spawned
  int spawn_error = 0;     // errno of a failed spawn (ENOENT: no such program)
  bool timed_out = false;  // killed at the time limit
  bool exited = false;     // ended by exit(); exit_code is valid
  int exit_code = -1;
  int term_signal = 0;  // the signal that ended it, when not exited
  bool output_truncated = false;
  std::string output;  // standard output, at most max_output_bytes
};

// argv[0] is the program. An empty argv gives started=false, spawn_error EINVAL.
ProcessRunResult RunProcess(const std::vector<std::string>& argv, const ProcessRunOptions& options = {});

}  // namespace vantorix::platform
