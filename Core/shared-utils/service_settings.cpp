// Validation of the raw configuration values into a ServiceConfig. Every
// rejected value keeps the field's default and adds one warning.

#include <algorithm>
#include <cmath>
#include <cstdlib>

#include <fmt/format.h>

#include "Core/shared-utils/config_manager.h"
#include "Core/shared-utils/config_text.h"
#include "Platform/http_client.h"
#include "Platform/privileges.h"

namespace Vantorix {
namespace {

// Reads typed settings out of the raw key/value map. Bool, Int, Unsigned and Double all go through
// Apply, which finds the key, parses its text and assigns the field only on success. An absent key
// is no error: it leaves the default without a warning. Both members are references, so the parser
// must not outlive the map or the warning list it was given.
class SettingsParser {
 public:
  SettingsParser(const ConfigValues& values, std::vector<std::string>& warnings)
      : values_(values), warnings_(warnings) {}

  // Null means the key is absent, which callers keep apart from a key present with empty text. The
  // pointer refers into the map, not to a copy.
  const std::string* Find(std::string_view key) const {
    auto it = values_.find(std::string(key));
    return it == values_.end() ? nullptr : &it->second;
  }

  void Warn(std::string text) { warnings_.push_back(std::move(text)); }

  // An empty value matches neither list, so "KEY=" is reported as invalid and does not count as
  // false.
  std::optional<bool> ParseBool(const std::string& value, std::string_view key) {
    const std::string v = ToLowerAscii(value);
    if (v == "1" || v == "true" || v == "yes" || v == "on") return true;
    if (v == "0" || v == "false" || v == "no" || v == "off") return false;
    Warn(fmt::format("Invalid boolean value for {}: '{}'.", key, value));
    return std::nullopt;
  }

  // Both bounds are inclusive, here and in the other numeric parsers, which share InRange and
  // differ only in the conversion.
  std::optional<std::int32_t> ParseInt(const std::string& value, std::string_view key, std::int32_t min,
                                       std::int32_t max) {
    return InRange(ToInt32(value), value, key, min, max);
  }

  std::optional<std::uint32_t> ParseUnsigned(const std::string& value, std::string_view key, std::uint32_t min,
                                             std::uint32_t max) {
    return InRange(ToUInt32(value), value, key, min, max);
  }

  std::optional<double> ParseDouble(const std::string& value, std::string_view key, double min, double max) {
    return InRange(ToDouble(value), value, key, min, max);
  }

  // A converted number, or a warning when the text is not a number or the
  // number lies outside min..max (NaN never lies inside).
  template <typename T, typename Converted>
  std::optional<T> InRange(const Converted& r, const std::string& value, std::string_view key, T min, T max) {
    // Tested before the range, so text that is no number gets its own warning and r.value is not
    // used.
    if (r.status != NumberStatus::Ok) {
      Warn(fmt::format("Invalid numeric value for {}: '{}'.", key, value));
      return std::nullopt;
    }
    // Written as a negated "inside" test on purpose: every comparison with NaN is false, so the
    // usual "value < min || value > max" would let NaN through.
    if (!(r.value >= min && r.value <= max)) {
      Warn(fmt::format("{} value {} out of range ({}-{}).", key, r.value, min, max));
      return std::nullopt;
    }
    return r.value;
  }

  // Accepts level names in either case, with WARNING as a second spelling of WARN. A number is not
  // a name, so "3" is refused with a warning.
  std::optional<int> ParseLogLevel(const std::string& value, std::string_view key) {
    static constexpr std::pair<std::string_view, int> kNames[] = {
        {"TRACE", LogLevel::TRACE},  {"DEBUG", LogLevel::DEBUG}, {"INFO", LogLevel::INFO},   {"WARN", LogLevel::WARN},
        {"WARNING", LogLevel::WARN}, {"ERROR", LogLevel::ERROR}, {"FATAL", LogLevel::FATAL}, {"OFF", LogLevel::OFF},
    };
    const std::string v = ToUpperAscii(value);
    for (const auto& [name, level] : kNames)
      if (v == name) return level;
    Warn(fmt::format("Invalid {} value: '{}'.", key, value));
    return std::nullopt;
  }

  // Nothing means the category inherits the global level.
  std::optional<int> ParseCategoryLevel(const std::string& value, std::string_view key) {
    // An empty result has two causes: a word for inheriting, which is silent, or an unknown name,
    // which ParseLogLevel has already warned about. The caller adds no entry in either case.
    const std::string v = ToUpperAscii(value);
    if (v.empty() || v == "GLOBAL" || v == "DEFAULT" || v == "INHERIT") return std::nullopt;
    return ParseLogLevel(value, key);
  }

  // Applies one key with a parser when present; a failure keeps the default.
  template <typename T, typename Parse>
  void Apply(std::string_view key, T& field, Parse parse) {
    if (const std::string* value = Find(key)) {
      // The cast bridges parser and field types: MAX_ARCHIVES, for example, is parsed as 32 bits
      // and stored in 64. The range check comes before the cast, so a field's bounds must fit its
      // type.
      if (auto parsed = parse(*value, key)) field = static_cast<T>(*parsed);
    }
  }
  void Bool(std::string_view key, bool& field) {
    Apply(key, field, [this](const std::string& v, std::string_view k) { return ParseBool(v, k); });
  }
  template <typename T>
  void Int(std::string_view key, T& field, std::int32_t min, std::int32_t max) {
    Apply(key, field, [&](const std::string& v, std::string_view k) { return ParseInt(v, k, min, max); });
  }
  template <typename T>
  void Unsigned(std::string_view key, T& field, std::uint32_t min, std::uint32_t max) {
    Apply(key, field, [&](const std::string& v, std::string_view k) { return ParseUnsigned(v, k, min, max); });
  }
  void Double(std::string_view key, double& field, double min, double max) {
    Apply(key, field, [&](const std::string& v, std::string_view k) { return ParseDouble(v, k, min, max); });
  }

 private:
  const ConfigValues& values_;
  std::vector<std::string>& warnings_;
};

// Reads the environment again at every call. Unlike ParseBool it gives no warning: an unset
// variable or an unknown word simply means false.
bool EngineeringModeFromEnvironment() {
  const char* value = std::getenv("VANTORIX_ENGINEERING_MODE");
  // getenv returns null for an unset variable, and null must not reach the string conversion
  // below.
  if (value == nullptr) return false;
  const std::string v = ToLowerAscii(TrimWhiteSpace(value));
  return v == "1" || v == "true" || v == "yes" || v == "on";
}

// BuildServiceConfig walks this table, so a category gets a level of its own from the
// configuration only when it is listed here.
constexpr std::pair<std::string_view, LogCategory> kCategoryKeys[] = {
    {"LOG_LEVEL_SERVICE_MAIN", SERVICE_MAIN},
    {"LOG_LEVEL_SERVICE_ENGINE", SERVICE_ENGINE},
    {"LOG_LEVEL_CHE", CHE_ENGINE},
    {"LOG_LEVEL_DATABASE", DATABASE},
    {"LOG_LEVEL_SENSORS", SENSORS},
    {"LOG_LEVEL_HTTP_SERVER", HTTP_SERVER},
    {"LOG_LEVEL_GRPC_SERVER", GRPC_SERVER},
    {"LOG_LEVEL_NETWORK", NETWORK},
};

// Must name the same keys as the gated block at the end of BuildServiceConfig. A key added there
// but not here would be ignored without a warning while the gate is shut.
constexpr std::string_view kTuningKeys[] = {
    "CHE_GROWTH_THRESHOLD",   "CHE_PRUNE_THRESHOLD",       "CHE_SPECIALIZE_THRESHOLD",
    "CHE_GROWTH_COOLDOWN_MS", "CHE_MIN_NEURON_AGE_CYCLES", "CHE_GROWTH_WARMUP_PREDICTIONS",
};

}  // namespace

// Either source is enough, and the environment is consulted only when DEV_SANDBOX is false. The
// config passed in must already have DEV_SANDBOX filled.
bool IsEngineeringMode(const ServiceConfig& config) { return config.DEV_SANDBOX || EngineeringModeFromEnvironment(); }

// Starts from the defaults and overwrites one field at a time, so a bad value costs only its own
// setting. Warnings are appended in the order of the checks, after whatever the list already
// holds. Two steps depend on earlier ones: the file logging switch needs both logging flags, and
// the tuning gate needs DEV_SANDBOX and ALLOW_ADVANCED_CHE_TUNING.
ServiceConfig BuildServiceConfig(const ConfigValues& values, std::vector<std::string>& warnings) {
  ServiceConfig c;  // every field at its default, no category entries, is_admin true
  SettingsParser p(values, warnings);

  p.Apply("LOG_LEVEL", c.LOG_LEVEL, [&](const std::string& v, std::string_view k) { return p.ParseLogLevel(v, k); });

  p.Bool("LOG_TO_FILES", c.LOG_TO_FILES);
  p.Bool("ENABLE_LOGGING_V2", c.ENABLE_LOGGING_V2);
  // LOG_TO_FILES defaults to true, so ENABLE_LOGGING_V2=false alone brings the warning; with
  // LOG_TO_FILES=false given as well, nothing is left to override and no warning is added.
  if (!c.ENABLE_LOGGING_V2 && c.LOG_TO_FILES) {
    p.Warn("ENABLE_LOGGING_V2=false; disabling file logging.");
    c.LOG_TO_FILES = false;
  }

  p.Bool("DEV_VERBOSE_CONSOLE", c.DEV_VERBOSE_CONSOLE);
  p.Bool("DEV_SANDBOX", c.DEV_SANDBOX);

  // Handled without the Unsigned helper because a number outside the range is moved to the nearest
  // bound here, not refused, and because the field holds bytes while the key holds mebibytes.
  if (const std::string* v = p.Find("MAX_LOG_SIZE_MB")) {
    const auto r = ToUInt32(*v);
    if (r.status != NumberStatus::Ok) {
      p.Warn(fmt::format("Invalid MAX_LOG_SIZE_MB value: '{}'.", *v));
    } else {
      // "0" becomes 1 and is stored as 1048576; "5" is stored as 5242880; "5000" becomes 1024 and
      // is stored as 1073741824.
      const std::uint64_t mib = std::clamp<std::uint64_t>(r.value, 1, 1024);
      c.MAX_LOG_SIZE_MB = mib * 1048576ULL;
    }
  }
  p.Unsigned("MAX_ARCHIVES", c.MAX_ARCHIVES, 1, 50);

  for (const auto& [key, category] : kCategoryKeys) {
    if (const std::string* v = p.Find(key)) {
      // Only a parsed level creates an entry: LOG_LEVEL_CHE=debug stores DEBUG for CHE_ENGINE,
      // while "global" stores nothing, so the category follows LOG_LEVEL.
      if (auto level = p.ParseCategoryLevel(*v, key)) c.category_levels[category] = *level;
    }
  }

  p.Bool("SHOW_TRAY_ICON", c.SHOW_TRAY_ICON);
  p.Bool("START_WITH_WINDOWS", c.START_WITH_WINDOWS);
  p.Bool("MINIMIZE_TO_TRAY", c.MINIMIZE_TO_TRAY);
  p.Bool("SHOW_TOOLTIPS", c.SHOW_TOOLTIPS);

  if (const std::string* v = p.Find("LANGUAGE")) {
    // Case is ignored on input, but the stored form is lower case: "EL" is kept as "el".
    const std::string upper = ToUpperAscii(*v);
    if (upper == "EN" || upper == "EL") {
      c.LANGUAGE = ToLowerAscii(*v);
    } else {
      p.Warn(fmt::format("Unsupported LANGUAGE value: '{}'.", *v));
    }
  }
  if (const std::string* v = p.Find("DATE_FORMAT")) {
    const std::string lower = ToLowerAscii(*v);
    if (lower == "dmy" || lower == "mdy" || lower == "ymd") {
      c.DATE_FORMAT = lower;
    } else {
      // The field has not been touched yet, so the second placeholder shows the default that stays
      // in force.
      p.Warn(fmt::format("Unsupported DATE_FORMAT value: '{}'. Using '{}'.", *v, c.DATE_FORMAT));
    }
  }

  // Zero passes all of these ranges and is the default of several fields, so code that reads them
  // must expect it; negative numbers are refused.
  p.Int("DB_RETAIN_SMART_DATA_DAYS", c.DB_RETAIN_SMART_DATA_DAYS, 0, 36500);
  p.Int("DB_RETAIN_CHE_METRICS_DAYS", c.DB_RETAIN_CHE_METRICS_DAYS, 0, 36500);
  p.Int("DB_RETAIN_DEGRADATION_DAYS", c.DB_RETAIN_DEGRADATION_DAYS, 0, 36500);
  p.Int("DB_RETAIN_SOFTWARE_CHANGES_DAYS", c.DB_RETAIN_SOFTWARE_CHANGES_DAYS, 0, 36500);
  p.Int("DB_RETAIN_SESSIONS_DAYS", c.DB_RETAIN_SESSIONS_DAYS, 0, 36500);
  p.Int("DB_RETAIN_CHE_PIPELINE_HOURS", c.DB_RETAIN_CHE_PIPELINE_HOURS, 0, 24000);

  // Only the first letter decides: "Fahrenheit" gives 'f' and "Celsius" gives 'c'. Empty text is
  // passed over without a warning, which also keeps the [0] below within the string.
  if (const std::string* v = p.Find("TEMP_UNIT"); v != nullptr && !v->empty()) {
    const char unit = ToLowerAscii(v->substr(0, 1))[0];
    if (unit == 'c' || unit == 'f') {
      c.TEMP_UNIT = unit;
    } else {
      p.Warn(fmt::format("Unsupported TEMP_UNIT value: '{}'.", *v));
    }
  }

  p.Bool("ENABLE_ALERTS", c.ENABLE_ALERTS);
  p.Bool("ENABLE_CHE_DECISION_PIPELINE", c.ENABLE_CHE_DECISION_PIPELINE);
  p.Bool("ENABLE_CHE_V3_EXPANSION", c.ENABLE_CHE_V3_EXPANSION);

  // Out-of-range numbers are refused, not clamped as the log size is: 100 is not raised to 250 but
  // leaves the 30000 default and adds a warning.
  p.Unsigned("HARDWARE_POLL_MS", c.HARDWARE_POLL_MS, 250, 600000);
  p.Unsigned("PROCESS_POLL_MS", c.PROCESS_POLL_MS, 250, 600000);

  p.Int("CPU_TEMP_THRESHOLD", c.CPU_TEMP_THRESHOLD, 30, 120);
  p.Int("GPU_TEMP_THRESHOLD", c.GPU_TEMP_THRESHOLD, 30, 120);

  p.Bool("ALLOW_ADVANCED_CHE_TUNING", c.ALLOW_ADVANCED_CHE_TUNING);
  p.Bool("ENABLE_SMARTCTL", c.ENABLE_SMARTCTL);
  p.Bool("NETWORK_LATENCY_PROBES", c.NETWORK_LATENCY_PROBES);

  // No key feeds this field, so the configuration text cannot change it.
  c.is_admin = vantorix::platform::IsAdministrator();

  p.Bool("OPPORTUNISTIC_EXPORT_ENABLE", c.OPPORTUNISTIC_EXPORT_ENABLE);
  p.Unsigned("OPPORTUNISTIC_EXPORT_MIN_INTERVAL_S", c.OPPORTUNISTIC_EXPORT_MIN_INTERVAL_S, 60, 86400);
  p.Unsigned("OPPORTUNISTIC_EXPORT_MAX_PER_DAY", c.OPPORTUNISTIC_EXPORT_MAX_PER_DAY, 1, 100);
  p.Unsigned("CLOUD_CONNECTIVITY_CHECK_INTERVAL_S", c.CLOUD_CONNECTIVITY_CHECK_INTERVAL_S, 10, 3600);
  p.Unsigned("CLOUD_CONNECTIVITY_TIMEOUT_MS", c.CLOUD_CONNECTIVITY_TIMEOUT_MS, 250, 30000);
  p.Int("CLOUD_CONNECTIVITY_FRESH_MINUTES", c.CLOUD_CONNECTIVITY_FRESH_MINUTES, 1, 240);
  if (const std::string* v = p.Find("CLOUD_BASE_URL")) {
    // Only an address the cloud clients may use: a plain-HTTP address to
    // another machine would send the machine's data unprotected.
    std::string url(TrimWhiteSpace(*v));
    while (!url.empty() && url.back() == '/') url.pop_back();
    // The test sees the text after white space and all trailing slashes are gone, so what is
    // checked is exactly what is stored. The warning below quotes the value as it was written.
    if (vantorix::platform::IsPermittedRemoteUrl(url)) {
      c.CLOUD_BASE_URL = url;
    } else {
      p.Warn(fmt::format("CLOUD_BASE_URL refused (https://, or http:// to a loopback address only): '{}'. Using '{}'.",
                         *v, c.CLOUD_BASE_URL));
    }
  }

  // Each limit is checked against its own range only; no check compares one limit with another.
  p.Unsigned("GRPC_MAX_CONNECTIONS", c.GRPC_MAX_CONNECTIONS, 4, 4096);
  p.Unsigned("GRPC_MAX_TELEMETRY_STREAMS", c.GRPC_MAX_TELEMETRY_STREAMS, 1, 4096);
  p.Unsigned("GRPC_MAX_STREAMS_PER_CONNECTION", c.GRPC_MAX_STREAMS_PER_CONNECTION, 1, 1024);
  p.Unsigned("GRPC_STREAM_WRITE_TIMEOUT_MS", c.GRPC_STREAM_WRITE_TIMEOUT_MS, 1000, 600000);
  p.Unsigned("GRPC_KEEPALIVE_TIME_MS", c.GRPC_KEEPALIVE_TIME_MS, 1000, 3600000);
  p.Unsigned("GRPC_KEEPALIVE_TIMEOUT_MS", c.GRPC_KEEPALIVE_TIMEOUT_MS, 1000, 600000);
  p.Unsigned("GRPC_MAX_CONNECTION_IDLE_MS", c.GRPC_MAX_CONNECTION_IDLE_MS, 1000, 86400000);
  // In bytes: 1 KiB to 16 MiB.
  p.Unsigned("GRPC_MAX_RECEIVE_MESSAGE_BYTES", c.GRPC_MAX_RECEIVE_MESSAGE_BYTES, 1024, 16777216);
  p.Unsigned("GRPC_MEMORY_QUOTA_MB", c.GRPC_MEMORY_QUOTA_MB, 8, 4096);
  p.Unsigned("GRPC_MAX_HANDLER_THREADS", c.GRPC_MAX_HANDLER_THREADS, 2, 256);
  if (const std::string* v = p.Find("HTTP_ADMIN_GROUP")) {
    // A group name as the system's tools accept one; anything else would
    // name no group, so it keeps the default rather than locking everyone out
    // by a typing error.
    const std::string_view name = TrimWhiteSpace(*v);
    // An empty name passes all three tests and replaces the default, which is how the root-only
    // setting is chosen. "my group" fails on its space and keeps "sudo". A '-' is accepted inside
    // a name but not at its start.
    const bool valid = name.size() <= 32 && !name.starts_with('-') &&
                       name.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789_.-") ==
                           std::string_view::npos;
    if (valid) {
      // The view points into the map's string, so the field takes its own copy.
      c.HTTP_ADMIN_GROUP = std::string(name);
    } else {
      p.Warn(fmt::format("Invalid HTTP_ADMIN_GROUP value: '{}'. Using '{}'.", *v, c.HTTP_ADMIN_GROUP));
    }
  }

  // Engineering gate: the tuning keys apply only in engineering mode.
  const bool engineering = IsEngineeringMode(c);
  // Engineering mode alone does not open the gate; ALLOW_ADVANCED_CHE_TUNING must be on too. With
  // DEV_SANDBOX=true but tuning off, CHE_GROWTH_THRESHOLD=0.4 is ignored and the field stays 0.35.
  if (c.ALLOW_ADVANCED_CHE_TUNING && engineering) {
    // Ranges still hold inside the gate: 0.6 is refused here and 0.35 stays.
    p.Double("CHE_GROWTH_THRESHOLD", c.CHE_GROWTH_THRESHOLD, 0.1, 0.5);
    p.Double("CHE_PRUNE_THRESHOLD", c.CHE_PRUNE_THRESHOLD, 0.0005, 0.05);
    p.Double("CHE_SPECIALIZE_THRESHOLD", c.CHE_SPECIALIZE_THRESHOLD, 0.1, 1.0);
    p.Unsigned("CHE_GROWTH_COOLDOWN_MS", c.CHE_GROWTH_COOLDOWN_MS, 500, 600000);
    p.Unsigned("CHE_MIN_NEURON_AGE_CYCLES", c.CHE_MIN_NEURON_AGE_CYCLES, 100, 50000);
    p.Unsigned("CHE_GROWTH_WARMUP_PREDICTIONS", c.CHE_GROWTH_WARMUP_PREDICTIONS, 200, 50000);
  } else {
    // Stops at the first key found, so a file with all six tuning keys gets one warning, not six.
    for (const std::string_view key : kTuningKeys) {
      if (p.Find(key) != nullptr) {
        p.Warn("Advanced CHE tuning keys present but ignored (engineering mode locked).");
        break;
      }
    }
  }
  return c;
}

}  // namespace Vantorix
