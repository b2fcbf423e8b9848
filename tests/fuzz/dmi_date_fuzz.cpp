// The DMI bios_date attribute.
#include "Platform/linux/dmi_id.h"
#include "tests/fuzz/fuzz_input.h"

// Passes the bytes, of whatever length, to the date parser; a malformed date is an ordinary
// outcome.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = vantorix::fuzz::AsText(data, size);
  (void)vantorix::platform::linux_backend::ParseDmiDate(text);
  return 0;
}
