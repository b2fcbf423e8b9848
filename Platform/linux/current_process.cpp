#include "Platform/current_process.h"

#include <malloc.h>
#include <unistd.h>

namespace vantorix::platform {

std::uint32_t CurrentProcessId() noexcept { return static_cast<std::uint32_t>(::getpid()); }

void ReturnFreeMemoryToSystem() noexcept { ::malloc_trim(0); }

}  // namespace vantorix::platform
