// /proc/net/sockstat, then /proc/net/sockstat6 after a NUL byte.
#include "Platform/socket_diag.h"
#include "tests/fuzz/fuzz_input.h"

// With no NUL byte the second text is empty, so the parser also meets a missing sockstat6 table.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto [sockstat, sockstat6] = vantorix::fuzz::SplitAtNul(vantorix::fuzz::AsText(data, size));
  (void)vantorix::platform::ParseSockstat(sockstat, sockstat6);
  return 0;
}
