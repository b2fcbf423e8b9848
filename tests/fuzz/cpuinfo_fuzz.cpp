// /proc/cpuinfo as the processor's key.
#include "Platform/processor_key.h"
#include "tests/fuzz/fuzz_input.h"

// Feeds the input to the processor key parser unchanged; a text without a key also returns 0.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = vantorix::fuzz::AsText(data, size);
  (void)vantorix::platform::ParseCentralProcessorKey(text);
  return 0;
}
