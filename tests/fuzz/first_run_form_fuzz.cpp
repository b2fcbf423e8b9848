// The first-run submission's body.
#include "Bridge/browser/http-server/first_run_form.h"
#include "tests/fuzz/fuzz_input.h"

// Parses the input as a form body into a fresh form and error text, so no state passes between
// inputs.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  vantorix::service::FirstRunForm form;
  std::string error;
  (void)vantorix::service::ParseFirstRunForm(vantorix::fuzz::AsText(data, size), form, error);
  return 0;
}
