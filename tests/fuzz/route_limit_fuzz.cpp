// A request target's limit parameter. The two exceptions it is documented to
// throw (a value without digits, one outside 32 bits) are its answers; any
// other still fails the run.
#include <stdexcept>

#include "Bridge/browser/http-server/route_limit.h"
#include "tests/fuzz/fuzz_input.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  try {
    (void)vantorix::service::ParseLimitParameter(vantorix::fuzz::AsText(data, size));
  } catch (const std::invalid_argument&) {
  } catch (const std::out_of_range&) {
  }
  return 0;
}
