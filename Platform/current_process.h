#pragma once
// Facts about this process.

#include <cstdint>

namespace vantorix::platform {

std::uint32_t CurrentProcessId() noexcept;

// Hands memory the allocator holds free back to the system (after a burst of
// work has ended), so the resident size follows what is in use. Cheap enough
// for once every few seconds, not for every call.
void ReturnFreeMemoryToSystem() noexcept;

}  // namespace vantorix::platform
