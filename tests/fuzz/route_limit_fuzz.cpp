// A request target's limit parameter.
#include "Bridge/browser/http-server/route_limit.h"
#include "tests/fuzz/fuzz_input.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = vantorix::fuzz::AsText(data, size);
  (void)vantorix::service::ParseLimitParameter(text);
  return 0;
}
