// /proc/net/route, with the interface name after a NUL byte.
#include "Platform/network_adapters.h"
#include "tests/fuzz/fuzz_input.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto [route, interface_name] = vantorix::fuzz::SplitAtNul(vantorix::fuzz::AsText(data, size));
  if (interface_name.empty()) interface_name = "eth0";
  (void)vantorix::platform::ParseDefaultGateways(route, interface_name);
  return 0;
}
