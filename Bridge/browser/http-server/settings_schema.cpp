/*
 * Holds the fixed tables of settings sections and options and does three jobs from them: writing
 * the settings document, checking a posted pair, and bringing a value into its stored spelling.
 * Canonical is shared by the last two, so what the check accepts for a schema option is also what
 * can be spelled. CheckSetting has to come first, because CanonicalSettingValue reports no error.
 * The tables never change after they are built, and nothing here stores a setting.
 */
#include "Bridge/browser/http-server/settings_schema.h"

#include <array>
#include <cstring>

#include "Core/shared-utils/config_manager.h"
#include "Core/shared-utils/json_writer.h"
#include "Platform/ascii_text.h"

namespace vantorix::service {
namespace {

using platform::EqualsIgnoringCase;

// The document lists the sections in this order, and the options below refer to them by id.
constexpr std::array kSections = {
    SettingsSection{"general", "settings.general", "settings.applicationConfiguration"},
    SettingsSection{"monitoring", "settings.monitoring", "settings.applicationConfiguration"},
    SettingsSection{"alerts", "settings.alerts", "settings.applicationConfiguration"},
    SettingsSection{"appearance", "settings.appearance", "settings.applicationConfiguration"},
};

const std::vector<SettingOption>& Options() {
  using enum SettingType;
  // Built on first use and never modified, so the pointers from FindSettingOption and the spans
  // handed out stay valid while the program runs.
  static const std::vector<SettingOption> options = {
      {"LANGUAGE", "appearance", kEnum, "settings.language", "settings.language", "en", {"en", "el"}},
      {"TEMP_UNIT", "appearance", kEnum, "settings.temperatureUnit", "settings.temperatureUnit", "c", {"c", "f"}},
      {"DATE_FORMAT",
       "appearance",
       kEnum,
       "config.dateFormat.label",
       "config.dateFormat.tooltip",
       "dmy",
       {"dmy", "mdy", "ymd"}},
      {"START_WITH_WINDOWS", "general", kBoolean, "settings.startWithWindows", "settings.startWithWindows", "true", {}},
      {"SHOW_TRAY_ICON", "appearance", kBoolean, "settings.showInTray", "settings.showInTray", "true", {}},
      {"MINIMIZE_TO_TRAY", "appearance", kBoolean, "settings.minimizeToTray", "settings.minimizeToTray", "true", {}},
      {"SHOW_TOOLTIPS", "appearance", kBoolean, "settings.showTooltips", "settings.showTooltips", "true", {}},
      {"ENABLE_ALERTS", "alerts", kBoolean, "settings.enableAlerts", "settings.enableAlerts", "true", {}},
      {"CPU_TEMP_THRESHOLD", "alerts", kInt, "settings.cpuTempThreshold", "settings.cpuTempThreshold", "80", {}},
      {"GPU_TEMP_THRESHOLD", "alerts", kInt, "settings.gpuTempThreshold", "settings.gpuTempThreshold", "85", {}},
      {"HARDWARE_POLL_MS", "monitoring", kInt, "settings.updateInterval", "settings.updateInterval", "1000", {}},
  };
  return options;
}

const char* TypeName(SettingType type) {
  switch (type) {
    case SettingType::kEnum:
      return "enum";
    case SettingType::kBoolean:
      return "boolean";
    // Leaves the switch for the shared return below, so every path returns a name.
    case SettingType::kInt:
      break;
  }
  return "int";
}

// Writes one "key":"value" pair. The value is always a JSON string, so a number option's default
// appears as "80" and not as 80. first leaves out the comma and has to be true for the first
// member of an object only.
void Member(std::string& out, const char* key, std::string_view value, bool first = false) {
  if (!first) out += ',';
  Vantorix::AppendJsonString(out, key);
  out += ':';
  Vantorix::AppendJsonString(out, value);
}

// The value in the one spelling the file keeps for the option ("EL" -> "el",
// "yes" -> "true", "+0300" -> "300"); nothing when it does not fit the type.
std::optional<std::string> Canonical(const SettingOption& option, const std::string& value) {
  switch (option.type) {
    case SettingType::kEnum:
      for (const char* allowed : option.options) {
        if (EqualsIgnoringCase(value, allowed)) return std::string(allowed);
      }
      return std::nullopt;
    case SettingType::kBoolean:
      for (const char* word : {"1", "true", "yes", "on"}) {
        if (EqualsIgnoringCase(value, word)) return std::string("true");
      }
      for (const char* word : {"0", "false", "no", "off"}) {
        if (EqualsIgnoringCase(value, word)) return std::string("false");
      }
      return std::nullopt;
    case SettingType::kInt: {
      // Whole decimal numbers only: the record's own reading would take "90.5" as 90.
      const bool negative = value.starts_with('-');
      std::size_t i = negative || value.starts_with('+') ? 1 : 0;
      // Empty text and a lone sign have no digit and are refused here; without this test they
      // would pass the digit loop, which would have nothing to look at.
      if (i == value.size()) return std::nullopt;
      for (std::size_t j = i; j < value.size(); ++j) {
        if (value[j] < '0' || value[j] > '9') return std::nullopt;
      }
      while (i + 1 < value.size() && value[i] == '0') ++i;
      // The zero-stripping loop stops before the last digit, so "000" becomes "0" and not empty
      // text. The digits stay text throughout, so their count is not limited at this step.
      const std::string digits = value.substr(i);
      // A minus is kept except on zero: "-007" gives "-7" and "-0" gives "0".
      return negative && digits != "0" ? "-" + digits : digits;
    }
  }
  return std::nullopt;
}

}  // namespace

std::span<const SettingsSection> SettingsSections() { return kSections; }

std::span<const SettingOption> SettingOptions() { return Options(); }

const SettingOption* FindSettingOption(std::string_view key) {
  for (const SettingOption& option : Options()) {
    if (key == option.key) return &option;
  }
  return nullptr;
}

// Calls value once for each schema option, in table order. Stored keys outside the schema do not
// appear in the document.
std::string BuildSettingsDocument(const std::function<std::optional<std::string>(std::string_view)>& value) {
  std::string out = "{\"sections\":[";
  for (std::size_t i = 0; i < kSections.size(); ++i) {
    if (i > 0) out += ',';
    out += '{';
    Member(out, "id", kSections[i].id, true);
    Member(out, "titleKey", kSections[i].title_key);
    Member(out, "descriptionKey", kSections[i].description_key);
    out += '}';
  }
  out += "],\"options\":[";
  bool first = true;
  for (const SettingOption& option : Options()) {
    if (!first) out += ',';
    first = false;
    out += '{';
    Member(out, "key", option.key, true);
    Member(out, "section", option.section);
    Member(out, "type", TypeName(option.type));
    Member(out, "labelKey", option.label_key);
    Member(out, "tooltipKey", option.tooltip_key);
    Member(out, "defaultValue", option.default_value);
    // Only enum options carry this list; for the other types the member is absent, not empty.
    if (option.type == SettingType::kEnum) {
      out += ",\"options\":[";
      for (std::size_t i = 0; i < option.options.size(); ++i) {
        if (i > 0) out += ',';
        Vantorix::AppendJsonString(out, option.options[i]);
      }
      out += ']';
    }
    out += '}';
  }
  out += "],\"values\":{";
  first = true;
  for (const SettingOption& option : Options()) {
    const std::optional<std::string> stored = value(option.key);
    // The default stands in only when nothing is stored. A stored empty text is shown as empty,
    // and a stored "yes" as "yes", since no value is respelled here.
    Member(out, option.key, stored ? *stored : std::string(option.default_value), first);
    first = false;
  }
  out += "},\"updatedKeys\":[]}";
  return out;
}

std::string CanonicalSettingValue(const std::string& key, const std::string& value) {
  const SettingOption* option = FindSettingOption(key);
  if (option == nullptr) return value;
  // A value that does not fit its option comes back unchanged.
  return Canonical(*option, value).value_or(value);
}

// The tests run from the name to the value, and the first that fails gives the reason.
std::optional<std::string> CheckSetting(const std::string& key, const std::string& value, bool extra_keys) {
  const SettingOption* option = FindSettingOption(key);
  if (option == nullptr) {
    if (!extra_keys) return "Unknown setting: " + key;
    if (key.empty()) return std::string("Invalid setting name");
    for (char c : key) {
      if (!((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_')) return "Invalid setting name: " + key;
    }
  }
  for (char c : value) {
    // Where char is signed, bytes from 0x80 up would be negative and count as below 0x20, so
    // without the cast UTF-8 text would be refused.
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte == 0x7F) return "Invalid value for " + key;
  }
  // An extra key has no option to fit, so only the control-byte test and the record's rules judge
  // its value. Those rules see the text as posted, not its canonical spelling.
  if (option != nullptr && !Canonical(*option, value)) return "Invalid value for " + key;
  // The record's own rules over that one key: any warning refuses it.
  std::vector<std::string> warnings;
  (void)Vantorix::BuildServiceConfig({{key, value}}, warnings);
  if (!warnings.empty()) return "Invalid value for " + key;
  return std::nullopt;
}

}  // namespace vantorix::service
