#pragma once
// The start and stop guards of the start-up and shut-down sequences.
// Changed only by atomic exchange; read without a lock.

#include <atomic>

namespace Vantorix {

// Set by StartServices on entry, cleared by StopServices.
std::atomic<bool>& StartGuard() noexcept;
// Set by StopServices on entry, never cleared.
std::atomic<bool>& StopGuard() noexcept;

}  // namespace Vantorix
