// A DRM client's /proc/<pid>/fdinfo/<fd>.
#include "Platform/drm_clients.h"
#include "tests/fuzz/fuzz_input.h"

// Gives the whole input to the fdinfo parser and drops the answer, so malformed text returns
// normally.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = vantorix::fuzz::AsText(data, size);
  (void)vantorix::platform::ParseDrmFdinfo(text);
  return 0;
}
