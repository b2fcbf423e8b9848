/*
 * Judges each new deviation against the recent ones of its component type, pruning expired entries
 * on every call.
 */
#include "Core/che/signal_windows.h"

#include <chrono>

namespace Vantorix::CHE {
namespace {

constexpr auto kSignalWindow = std::chrono::seconds(11);

}  // namespace

bool SignalWindows::AddAndJudge(const std::string& component_type, double deviation, Clock::SteadyTime now) {
  MutexLock lock(mutex_);
  std::vector<SignalWindowEntry>& window = windows_[component_type];
  window.push_back({deviation, now});
  std::erase_if(window, [&](const SignalWindowEntry& e) { return now - e.time >= kSignalWindow; });
  // The new entry has age 0 and survives the pruning, so the size is at least 1. Deviations 3.0
  // and 2.4 average 2.7 and pass; 3.0 alone does not.
  if (window.size() == 1) return deviation > 5.0;
  double sum = 0.0;
  for (const SignalWindowEntry& e : window) sum += e.deviation;
  return sum / static_cast<double>(window.size()) > 2.5;
}

}  // namespace Vantorix::CHE
