/*
 * Sets and reads the calling thread's name, and uses the naming call to give that thread its
 * alternate signal stack as well.
 */
#include "Platform/thread_name.h"

#include <pthread.h>

#include <algorithm>
#include <cstring>

#include "Platform/crash_signals.h"

namespace vantorix::platform {

void SetCurrentThreadName(std::string_view name) noexcept {
  (void)crash::EnsureAlternateSignalStack();
  char buffer[kMaxThreadNameLength + 1] = {};
  // Longer names are cut; the extra zeroed byte keeps the terminator.
  std::memcpy(buffer, name.data(), std::min(name.size(), kMaxThreadNameLength));
  (void)::pthread_setname_np(::pthread_self(), buffer);
}

std::string CurrentThreadName() {
  char buffer[kMaxThreadNameLength + 1] = {};
  if (::pthread_getname_np(::pthread_self(), buffer, sizeof(buffer)) != 0) return {};
  return buffer;
}

}  // namespace vantorix::platform
