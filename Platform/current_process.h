#pragma once
// Facts about this process.

#include <cstdint>

namespace vantorix::platform {

std::uint32_t CurrentProcessId() noexcept;

}  // namespace vantorix::platform
