// A component version text, alone and compared with another after a NUL byte.
#include "Core/service-engine/update/update_version.h"
#include "tests/fuzz/fuzz_input.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = vantorix::fuzz::AsText(data, size);
  (void)Vantorix::ParseVersion(text);
  const auto [manifest, installed] = vantorix::fuzz::SplitAtNul(text);
  (void)Vantorix::IsNewerVersion(manifest, installed);
  return 0;
}
