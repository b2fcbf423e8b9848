#pragma once
// The CPUID instruction. On processors without it every leaf reads as zeros.
// Thread safety: stateless.

#include <cstdint>

namespace vantorix::platform {

struct CpuidRegisters {
  std::uint32_t eax = 0;
  std::uint32_t ebx = 0;
  std::uint32_t ecx = 0;
  std::uint32_t edx = 0;
};

// The registers of one leaf and sub-leaf. A leaf above the processor's
// highest (basic or extended) leaf reads as zeros.
CpuidRegisters Cpuid(std::uint32_t leaf, std::uint32_t subleaf = 0);

}  // namespace vantorix::platform
