// One posted setting (key, then its value after a NUL byte) checked against
// the schema, with and without extra keys, and the settings document built
// with that value stored under every key: the document must stay one JSON
// object whatever the stored text holds.
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>

#include <json/json.h>

#include "Bridge/browser/http-server/settings_schema.h"
#include "tests/fuzz/fuzz_input.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto [key, value] = vantorix::fuzz::SplitAtNul(vantorix::fuzz::AsText(data, size));
  const std::string key_text(key);
  const std::string value_text(value);
  (void)vantorix::service::CheckSetting(key_text, value_text, false);
  (void)vantorix::service::CheckSetting(key_text, value_text, true);
  const std::string document = vantorix::service::BuildSettingsDocument(
      [&value_text](std::string_view) { return std::optional<std::string>(value_text); });
  Json::CharReaderBuilder builder;
  builder["failIfExtra"] = true;
  const std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  Json::Value root;
  std::string errors;
  if (!reader->parse(document.data(), document.data() + document.size(), &root, &errors) || !root.isObject()) {
    std::abort();
  }
  return 0;
}
