#pragma once
// Whether a thread of this process has an alternate signal stack, asked with
// sigaltstack from inside that thread: every thread the service starts needs
// one, or a stack overflow on it dies without a crash record.
//
// CurrentThreadHasAlternateStack asks for the calling thread (a callback that
// runs on the thread under test). ThreadHasAlternateStack asks a thread that
// only waits (no code of the test runs on it): it finds the thread by its name
// and sends it SIGURG, whose handler asks on that thread. SIGURG's default
// action is to ignore it, so a late one harms nothing.

#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "support/wait_until.h"

namespace vantorix::testing {

inline bool CurrentThreadHasAlternateStack() {
  stack_t stack{};
  return ::sigaltstack(nullptr, &stack) == 0 && (stack.ss_flags & SS_DISABLE) == 0;
}

namespace alternate_stack_detail {
inline std::atomic<int> answer{-1};  // -1: none yet; 0 or 1
inline void OnProbe(int) { answer.store(CurrentThreadHasAlternateStack() ? 1 : 0); }
}  // namespace alternate_stack_detail

// The id of this process's thread of that name; 0 when there is none.
inline pid_t ThreadNamed(const std::string& name) {
  std::error_code error;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task", error)) {
    std::ifstream comm(task.path() / "comm");
    std::string line;
    if (std::getline(comm, line) && line == name) return static_cast<pid_t>(std::stol(task.path().filename()));
  }
  return 0;
}

// Empty when no thread has that name or it did not answer within the limit.
inline std::optional<bool> ThreadHasAlternateStack(const std::string& name,
                                                   std::chrono::milliseconds limit = std::chrono::seconds(30)) {
  const pid_t thread = ThreadNamed(name);
  if (thread == 0) return std::nullopt;
  struct sigaction probe {
  }, saved{};
  probe.sa_handler = alternate_stack_detail::OnProbe;
  probe.sa_flags = SA_ONSTACK | SA_RESTART;
  sigemptyset(&probe.sa_mask);
  alternate_stack_detail::answer.store(-1);
  if (::sigaction(SIGURG, &probe, &saved) != 0) return std::nullopt;
  std::optional<bool> result;
  if (::syscall(SYS_tgkill, ::getpid(), thread, SIGURG) == 0 &&
      WaitUntil([] { return alternate_stack_detail::answer.load() >= 0; }, limit)) {
    result = alternate_stack_detail::answer.load() == 1;
  }
  ::sigaction(SIGURG, &saved, nullptr);
  return result;
}

}  // namespace vantorix::testing
