// An HTTP request as it arrives: where its head ends, then the head.
#include "Bridge/browser/http-server/http_request.h"
#include "tests/fuzz/fuzz_input.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = vantorix::fuzz::AsText(data, size);
  const auto end = vantorix::service::FindHeadEnd(text);
  vantorix::service::HttpRequest request;
  (void)vantorix::service::ParseRequestHead(text.substr(0, end.value_or(text.size())), 1 << 20, request);
  (void)request.Header("Host");
  (void)request.HeaderCount("Content-Length");
  (void)request.PathWithQuery();
  return 0;
}
