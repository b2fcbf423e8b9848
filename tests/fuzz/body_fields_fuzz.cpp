// A request body's fields (the field asked for after a NUL byte), and the
// body cut from a whole request.
#include "Bridge/browser/http-server/http_text.h"
#include "tests/fuzz/fuzz_input.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = vantorix::fuzz::AsText(data, size);
  auto [body, key] = vantorix::fuzz::SplitAtNul(text);
  if (key.empty()) key = "company_name";
  (void)vantorix::service::ExtractJsonField(body, key);
  (void)vantorix::service::GetRequestBody(text);
  return 0;
}
