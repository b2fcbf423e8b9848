// Percent-decoding of a path and of a form or query component.
#include "Bridge/browser/http-server/http_text.h"
#include "tests/fuzz/fuzz_input.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = vantorix::fuzz::AsText(data, size);
  (void)vantorix::service::UrlDecode(text);
  (void)vantorix::service::UrlDecodeComponent(text);
  return 0;
}
