// One setting value, given to every key of the template at once, and to the
// number conversions the settings use.
#include "Core/shared-utils/config_manager.h"
#include "Core/shared-utils/config_template.h"
#include "Core/shared-utils/config_text.h"
#include "tests/fuzz/fuzz_input.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = vantorix::fuzz::AsText(data, size);
  (void)Vantorix::ToInt32(text);
  (void)Vantorix::ToUInt32(text);
  (void)Vantorix::ToDouble(text);
  (void)Vantorix::ParseInt32(text);
  Vantorix::ConfigValues values;
  for (const auto& row : Vantorix::ConfigTemplate()) {
    if (row.kind == Vantorix::ConfigRowKind::Key) values.emplace(std::string(row.text), std::string(text));
  }
  std::vector<std::string> warnings;
  (void)Vantorix::BuildServiceConfig(values, warnings);
  return 0;
}
