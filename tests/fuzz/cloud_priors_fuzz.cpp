// The cloud's answer of priors.
#include "Core/che/cloud_priors.h"
#include "tests/fuzz/fuzz_input.h"

// Parses the raw input as priors; result and error text are dropped, so rejected input still
// returns 0.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Vantorix::CHE::CloudPriors priors;
  std::string error;
  (void)Vantorix::CHE::ParseCloudPriors(std::string(vantorix::fuzz::AsText(data, size)), priors, &error);
  return 0;
}
