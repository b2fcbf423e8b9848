// A query string, with the parameter asked for after a NUL byte.
#include "Bridge/browser/http-server/http_text.h"
#include "tests/fuzz/fuzz_input.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto [query, name] = vantorix::fuzz::SplitAtNul(vantorix::fuzz::AsText(data, size));
  if (name.empty()) name = "limit";
  (void)vantorix::service::GetQueryParam(query, name);
  return 0;
}
