// The configuration file: its lines, then the canonical file and the settings
// record built from them, as a start or a reload does.
#include "Core/shared-utils/config_manager.h"
#include "tests/fuzz/fuzz_input.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::vector<std::string> warnings;
  const Vantorix::ConfigValues values = Vantorix::ParseConfigText(vantorix::fuzz::AsText(data, size), warnings);
  (void)Vantorix::BuildServiceConfig(values, warnings);
  (void)Vantorix::BuildCanonicalLines(values);
  return 0;
}
