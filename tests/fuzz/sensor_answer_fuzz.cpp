// The sensor program's batch answer, and one section body alone.
#include "Core/hardware-monitoring/LHMService/integration/lhm_service_loader.h"
#include "tests/fuzz/fuzz_input.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = vantorix::fuzz::AsText(data, size);
  (void)vantorix::hardware::ParseBatchAnswer(text);
  std::vector<vantorix::hardware::LHMSensorData> sensors;
  vantorix::hardware::ParseSensorDataJson(text, sensors);
  return 0;
}
