#pragma once
// The sleeps of the host's periodic workers and watchdog. Each lasts until
// the steady clock's reading plus its duration, and ends at once when the
// workers are woken (WakeWorkers, called once the stop flag is set), so a
// worker sees a stop without waiting out its current sleep.

#include <chrono>

namespace Vantorix {

// Sleeps up to duration; returns early after WakeWorkers.
void WorkerSleep(std::chrono::steady_clock::duration duration);
// Ends every current and later WorkerSleep at once. Never undone.
void WakeWorkers();

}  // namespace Vantorix
