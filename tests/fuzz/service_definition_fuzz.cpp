// A stored service definition of the service manager.
#include "Platform/linux/service_store.h"
#include "tests/fuzz/fuzz_input.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  (void)vantorix::platform::service_store::ParseDefinition("VantorixService", vantorix::fuzz::AsText(data, size));
  return 0;
}
