// A sysfs CPU list ("0-3,8").
#include "Platform/linux/sysfs_text.h"
#include "tests/fuzz/fuzz_input.h"

// Runs the CPU list parser on the raw bytes, which carry no terminating NUL; its answer is
// ignored.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = vantorix::fuzz::AsText(data, size);
  (void)vantorix::platform::linux_backend::ParseCpuList(text);
  return 0;
}
