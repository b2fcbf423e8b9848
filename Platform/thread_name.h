#pragma once
// Names of this process's threads, as `top -H`, `perf`, /proc/<pid>/task/*/comm
// and the crash record show them.
//
// Every long-lived thread names itself first thing ("vx-collector",
// "vx-db-writer"), so a profile or a hang says which worker it is. A thread
// the service creates inherits its creator's name until it sets its own.
//
// Naming is the one step every thread the service starts takes first, so it
// also gives the thread its alternate signal stack (crash_signals.h): a stack
// overflow on any of them is still reported with a crash record.
//
// The kernel keeps at most kMaxThreadNameLength bytes; a longer name is cut
// to that. Naming is best effort: when it fails the thread keeps the name it
// had, and nothing else changes. Thread-safe; each call affects the calling
// thread only.

#include <cstddef>
#include <string>
#include <string_view>

namespace vantorix::platform {

inline constexpr std::size_t kMaxThreadNameLength = 15;

void SetCurrentThreadName(std::string_view name) noexcept;
// Empty when the name cannot be read.
std::string CurrentThreadName();

}  // namespace vantorix::platform
