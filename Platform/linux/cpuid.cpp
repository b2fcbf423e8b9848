/*
 * Runs the CPUID instruction for a leaf and subleaf; an unsupported leaf or another architecture
 * yields default-constructed registers.
 */
#include "Platform/cpuid.h"

#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
#endif

namespace vantorix::platform {

CpuidRegisters Cpuid(std::uint32_t leaf, std::uint32_t subleaf) {
  CpuidRegisters r;
#if defined(__x86_64__) || defined(__i386__)
  unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
  if (__get_cpuid_count(leaf, subleaf, &eax, &ebx, &ecx, &edx)) {
    r = CpuidRegisters{eax, ebx, ecx, edx};
  }
#else
  (void)leaf;
  (void)subleaf;
#endif
  return r;
}

}  // namespace vantorix::platform
