// A registry key's "values" file (the installed versions' record).
#include "Platform/registry.h"
#include "tests/fuzz/fuzz_input.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = vantorix::fuzz::AsText(data, size);
  (void)vantorix::platform::ParseRegistryValues(text);
  return 0;
}
