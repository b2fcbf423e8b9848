#pragma once
// Waiting for a process to end without looking at it again and again (in
// place of waiting on a process handle): a pidfd, which the kernel makes
// readable once the process has exited, whether or not it was reaped.
//
// Open it for a child of ours before reaping it: until then its process id
// cannot name another process. Not thread-safe: one owner at a time; the
// descriptor may be handed to a poll or an epoll on another thread while the
// owner keeps it open.

#include <sys/types.h>

#include <chrono>
#include <optional>

#include "Platform/unique_fd.h"

namespace vantorix::platform {

class ProcessExitWatch {
 public:
  // Empty when the kernel has no pidfd (before Linux 5.3) or the process is
  // gone; callers then fall back to looking at the process.
  static std::optional<ProcessExitWatch> Open(pid_t pid);

  // Readable once the process has exited; stays readable.
  int Descriptor() const { return fd_.Get(); }
  // Waits up to timeout for the end of the process; true when it has ended.
  bool WaitForExit(std::chrono::milliseconds timeout) const;

 private:
  explicit ProcessExitWatch(UniqueFd fd) : fd_(std::move(fd)) {}
  UniqueFd fd_;
};

}  // namespace vantorix::platform
