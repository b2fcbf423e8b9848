#pragma once
// The settings page's contract with the user interface: four sections and
// eleven options with their types, allowed values, defaults and translation
// keys; the settings document built from them; and the check of one posted
// setting before anything is written.

#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace vantorix::service {

struct SettingsSection {
  const char* id;
  const char* title_key;
  const char* description_key;
};

enum class SettingType { kEnum, kBoolean, kInt };

struct SettingOption {
  const char* key;
  const char* section;
  SettingType type;
  const char* label_key;
  const char* tooltip_key;
  const char* default_value;
  std::vector<const char*> options;  // enum only
};

std::span<const SettingsSection> SettingsSections();
std::span<const SettingOption> SettingOptions();
// The option of that key (upper case), or null.
const SettingOption* FindSettingOption(std::string_view key);

// {"sections":[..],"options":[..],"values":{..},"updatedKeys":[]}; value
// gives the stored text of a key, or nothing when the key is not stored.
std::string BuildSettingsDocument(const std::function<std::optional<std::string>(std::string_view)>& value);

// One posted pair, the key already upper-cased and the value as text.
// Refused when the text holds a control byte, does not fit the option's type
// and allowed values, or draws a warning from the settings record's own
// rules. A key outside the schema is refused unless extra_keys is set (it
// must then consist of A-Z, 0-9 and '_'). Empty: accepted; else the reason.
std::optional<std::string> CheckSetting(const std::string& key, const std::string& value, bool extra_keys);

// An accepted value as the file keeps it: a schema option's own spelling of
// an allowed value, "true"/"false", a number without sign or leading zeros;
// other keys' values as given.
std::string CanonicalSettingValue(const std::string& key, const std::string& value);

}  // namespace vantorix::service
