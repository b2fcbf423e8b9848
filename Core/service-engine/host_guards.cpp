/*
 * Holds two process-wide flags as function-local statics, initialised to false on first use.
 */
#include "Core/service-engine/host_guards.h"

namespace Vantorix {

std::atomic<bool>& StartGuard() noexcept {
  static std::atomic<bool> guard{false};
  return guard;
}

std::atomic<bool>& StopGuard() noexcept {
  static std::atomic<bool> guard{false};
  return guard;
}

}  // namespace Vantorix
