#pragma once
// The process-wide stop and running flags and the sleep that obeys them.
//
// Stop flag: false at start; set (never cleared) by the service control
// handler, by an internal stop request and by the shut-down sequence. Every
// long-running loop ends when it sees it.
// Running flag: true at start; cleared once by the shut-down sequence.
// Both are atomics: set them with exchange/store, read them with load, no lock.

#include <atomic>

namespace Vantorix {

std::atomic<bool>& StopFlag() noexcept;
std::atomic<bool>& RunningFlag() noexcept;

// True when the stop flag is set or the running flag is clear.
bool ShouldStop() noexcept;

// Sleeps up to `seconds` one-second steps, leaving before any step as soon as
// ShouldStop(); returns at once for 0 or less.
void InterruptibleSleep(int seconds);

}  // namespace Vantorix
