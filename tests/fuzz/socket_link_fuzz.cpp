// The target of a /proc/<pid>/fd link ("socket:[inode]").
#include "Platform/socket_diag.h"
#include "tests/fuzz/fuzz_input.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = vantorix::fuzz::AsText(data, size);
  (void)vantorix::platform::ParseSocketLink(text);
  return 0;
}
