// A reply of the cloud endpoint: whole, and its fields as the engine reads them.
#include "Core/che/cloud_request.h"
#include "tests/fuzz/fuzz_input.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view body = vantorix::fuzz::AsText(data, size);
  (void)Vantorix::CHE::ParseReply(body);
  std::string text;
  (void)Vantorix::CHE::FindJsonStringField(body, "advice", text);
  double number = 0;
  (void)Vantorix::CHE::FindJsonNumberField(body, "confidence", number);
  (void)Vantorix::CHE::CleanReplyText(body);
  (void)Vantorix::CHE::NormalizeBucketToken(body);
  return 0;
}
