// The update plan the service hands to the updater program, as the updater
// reads it back: a plan that parses must survive being written and read
// again unchanged.
#include <cstdlib>
#include <optional>
#include <string>

#include "Core/service-engine/update/handoff_plan.h"
#include "tests/fuzz/fuzz_input.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::optional<Vantorix::BinaryPlan> plan = Vantorix::ParseBinaryPlan(vantorix::fuzz::AsText(data, size));
  if (!plan) return 0;
  const std::string written = Vantorix::SerializeBinaryPlan(*plan);
  const std::optional<Vantorix::BinaryPlan> again = Vantorix::ParseBinaryPlan(written);
  if (!again || Vantorix::SerializeBinaryPlan(*again) != written) std::abort();
  return 0;
}
