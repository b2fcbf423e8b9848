#pragma once
// Ending a process that was recorded earlier, without ever signalling another
// process that has since been given its pid.
//
// A process is named by (pid, start time in clock ticks after boot, as
// /proc/<pid>/stat gives it). The process is pinned first (a pidfd), then its
// start time is compared with the recorded one: only when they agree is it
// signalled, through the pidfd, so a pid reused after the check cannot be
// hit. SIGTERM first; when it has not ended within the grace, SIGKILL, then a
// wait of kill_wait for the end.
//
// Thread safety: no state; any thread.

#include <chrono>
#include <cstdint>
#include <string>

namespace vantorix::platform {

enum class EndProcessResult {
  kEnded,       // it was running and has ended
  kNotRunning,  // gone already, or the pid now belongs to another process (nothing signalled)
  kFailed,      // it could not be signalled (permissions) or had not ended after SIGKILL's wait
};

// The start time of the process that holds pid now, from the live /proc; 0
// when there is none.
std::uint64_t ProcessStartTicks(std::uint32_t pid);

// The executable link of the process that holds pid now, from the live /proc
// like ProcessStartTicks (the kernel's text, " (deleted)" included when the
// file has been replaced); empty when there is none or it cannot be read.
std::string LiveExecutablePath(std::uint32_t pid);

EndProcessResult EndRecordedProcess(std::uint32_t pid, std::uint64_t start_time_ticks, std::chrono::milliseconds grace,
                                    std::chrono::milliseconds kill_wait);

}  // namespace vantorix::platform
