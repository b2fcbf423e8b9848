#include "Platform/current_process.h"

#include <unistd.h>

namespace vantorix::platform {

std::uint32_t CurrentProcessId() noexcept { return static_cast<std::uint32_t>(::getpid()); }

}  // namespace vantorix::platform
