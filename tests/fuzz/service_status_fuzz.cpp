// A stored service status, and each line of it as a status history line.
#include "Platform/linux/service_store.h"
#include "tests/fuzz/fuzz_input.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = vantorix::fuzz::AsText(data, size);
  (void)vantorix::platform::service_store::ParseStatus(text);
  std::size_t start = 0;
  while (start <= text.size()) {
    const auto end = std::min(text.find('\n', start), text.size());
    (void)vantorix::platform::service_store::ParseHistoryLine(text.substr(start, end - start));
    start = end + 1;
  }
  return 0;
}
