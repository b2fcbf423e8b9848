// smartctl -j output, judged with a clean and with a failing exit status.
#include "Core/hardware-monitoring/smartctl_json.h"
#include "tests/fuzz/fuzz_input.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view output = vantorix::fuzz::AsText(data, size);
  for (const int exit_code : {0, 2, 0x48, -1}) {
    const auto result = vantorix::hardware::InterpretSmartctlOutput(output, exit_code);
    if (result.ok) (void)vantorix::hardware::ParseSmartctlJson(result.json);
  }
  return 0;
}
