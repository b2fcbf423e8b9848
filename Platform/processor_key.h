#pragma once
// The processor's registry key (HARDWARE\DESCRIPTION\System\CentralProcessor\0)
// as a read-only virtual key computed from SysPath("proc/cpuinfo").
// Thread safety: stateless.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vantorix::platform {

struct CentralProcessorKey {
  std::string processor_name_string;  // brand text as the processor reports it
  std::string identifier;             // "Intel64 Family 6 Model 151 Stepping 2"
  std::string vendor_identifier;      // "GenuineIntel", "AuthenticAMD", ...
  std::uint32_t mhz = 0;              // "~MHz"
};

// nullopt when proc/cpuinfo cannot be read or names no processor.
std::optional<CentralProcessorKey> ReadCentralProcessorKey();

// The key from the text of proc/cpuinfo (its first processor's block);
// nullopt when the text names no processor.
std::optional<CentralProcessorKey> ParseCentralProcessorKey(std::string_view cpuinfo);

// The brand text without the blanks firmware pads it with; empty when none.
std::string TrimmedProcessorName(const CentralProcessorKey& key);

}  // namespace vantorix::platform
