// The /proc/net/tcp, tcp6, udp and udp6 tables.
#include "Platform/socket_diag.h"
#include "tests/fuzz/fuzz_input.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = vantorix::fuzz::AsText(data, size);
  (void)vantorix::platform::ParseSocketTable(text);
  return 0;
}
