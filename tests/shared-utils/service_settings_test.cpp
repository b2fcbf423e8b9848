// Validation of the settings record: parsers, ranges, clamps, levels and the
// engineering gate, as tables of raw values.

#include <cstdlib>
#include <functional>

#include <gtest/gtest.h>

#include "Core/shared-utils/config_manager.h"
#include "Platform/privileges.h"

namespace Vantorix {
namespace {

// Runs BuildServiceConfig with a fresh warnings list. The caller's list is overwritten, not
// appended to, so one vector can serve several calls; with nullptr the warnings are dropped.
ServiceConfig Build(const ConfigValues& values, std::vector<std::string>* warnings_out = nullptr) {
  std::vector<std::string> warnings;
  ServiceConfig c = BuildServiceConfig(values, warnings);
  if (warnings_out) *warnings_out = warnings;
  return c;
}

// One table row: a single raw setting, a predicate on the record built from it, and the complete
// text of the one warning it may cause.
struct Case {
  const char* key;
  const char* value;
  // Checks the field; empty warning means none expected.
  std::function<bool(const ServiceConfig&)> check;
  const char* warning;
};

// Each row sets one key only, so all other fields keep their defaults and any warning belongs to
// that key. Most rejected values leave the field at its default and add one message:
// MAX_ARCHIVES=0 gives 10, not the nearest bound 1. MAX_LOG_SIZE_MB differs, being clamped without
// a message: 0 becomes 1 MB (1048576 bytes) and 5000 becomes 1024 MB.
TEST(ServiceSettings, ValuesRangesAndMessages) {
  // Some rows pin less obvious parsing. HARDWARE_POLL_MS=-1 wraps to 4294967295 and is reported as
  // out of range under that number, while 99999999999 does not fit and is reported as not numeric.
  // CPU_TEMP_THRESHOLD=75.9 is cut to 75, not rounded. An empty TEMP_UNIT or category level is
  // accepted quietly, but an empty boolean is reported. A category level of inherit, default or
  // nothing adds no entry to category_levels. A trailing slash on CLOUD_BASE_URL is dropped.
  const Case cases[] = {
      {"LOG_TO_FILES", "No", [](auto& c) { return !c.LOG_TO_FILES; }, ""},
      {"LOG_TO_FILES", "ON", [](auto& c) { return c.LOG_TO_FILES; }, ""},
      {"DEV_SANDBOX", "", [](auto& c) { return !c.DEV_SANDBOX; }, "Invalid boolean value for DEV_SANDBOX: ''."},
      {"SHOW_TOOLTIPS", "maybe", [](auto& c) { return c.SHOW_TOOLTIPS; },
       "Invalid boolean value for SHOW_TOOLTIPS: 'maybe'."},
      {"MAX_LOG_SIZE_MB", "0", [](auto& c) { return c.MAX_LOG_SIZE_MB == 1048576; }, ""},
      {"MAX_LOG_SIZE_MB", "5000", [](auto& c) { return c.MAX_LOG_SIZE_MB == 1024ull * 1048576; }, ""},
      {"MAX_LOG_SIZE_MB", "7", [](auto& c) { return c.MAX_LOG_SIZE_MB == 7ull * 1048576; }, ""},
      {"MAX_LOG_SIZE_MB", "big", [](auto& c) { return c.MAX_LOG_SIZE_MB == 2097152; },
       "Invalid MAX_LOG_SIZE_MB value: 'big'."},
      {"MAX_ARCHIVES", "0", [](auto& c) { return c.MAX_ARCHIVES == 10; }, "MAX_ARCHIVES value 0 out of range (1-50)."},
      {"MAX_ARCHIVES", "50", [](auto& c) { return c.MAX_ARCHIVES == 50; }, ""},
      {"LOG_LEVEL", "warning", [](auto& c) { return c.LOG_LEVEL == LogLevel::WARN; }, ""},
      {"LOG_LEVEL", "debug", [](auto& c) { return c.LOG_LEVEL == LogLevel::DEBUG; }, ""},
      {"LOG_LEVEL", "off", [](auto& c) { return c.LOG_LEVEL == LogLevel::OFF; }, ""},
      {"LOG_LEVEL", "loud", [](auto& c) { return c.LOG_LEVEL == LogLevel::WARN; }, "Invalid LOG_LEVEL value: 'loud'."},
      {"LOG_LEVEL_SENSORS", "Inherit", [](auto& c) { return c.category_levels.empty(); }, ""},
      {"LOG_LEVEL_SENSORS", "", [](auto& c) { return c.category_levels.empty(); }, ""},
      {"LOG_LEVEL_SENSORS", "default", [](auto& c) { return c.category_levels.empty(); }, ""},
      {"LOG_LEVEL_NETWORK", "error",
       [](auto& c) { return c.category_levels.size() == 1 && c.category_levels.at(NETWORK) == LogLevel::ERROR; }, ""},
      {"LOG_LEVEL_HTTP_SERVER", "chatty", [](auto& c) { return c.category_levels.empty(); },
       "Invalid LOG_LEVEL_HTTP_SERVER value: 'chatty'."},
      {"LANGUAGE", "EL", [](auto& c) { return c.LANGUAGE == "el"; }, ""},
      {"LANGUAGE", "de", [](auto& c) { return c.LANGUAGE == "en"; }, "Unsupported LANGUAGE value: 'de'."},
      {"DATE_FORMAT", "YMD", [](auto& c) { return c.DATE_FORMAT == "ymd"; }, ""},
      {"DATE_FORMAT", "iso", [](auto& c) { return c.DATE_FORMAT == "dmy"; },
       "Unsupported DATE_FORMAT value: 'iso'. Using 'dmy'."},
      {"TEMP_UNIT", "Fahrenheit", [](auto& c) { return c.TEMP_UNIT == 'f'; }, ""},
      {"TEMP_UNIT", "", [](auto& c) { return c.TEMP_UNIT == 'c'; }, ""},
      {"TEMP_UNIT", "kelvin", [](auto& c) { return c.TEMP_UNIT == 'c'; }, "Unsupported TEMP_UNIT value: 'kelvin'."},
      {"HARDWARE_POLL_MS", "-1", [](auto& c) { return c.HARDWARE_POLL_MS == 30000; },
       "HARDWARE_POLL_MS value 4294967295 out of range (250-600000)."},
      {"HARDWARE_POLL_MS", "250", [](auto& c) { return c.HARDWARE_POLL_MS == 250; }, ""},
      {"PROCESS_POLL_MS", "249", [](auto& c) { return c.PROCESS_POLL_MS == 5000; },
       "PROCESS_POLL_MS value 249 out of range (250-600000)."},
      {"PROCESS_POLL_MS", "99999999999", [](auto& c) { return c.PROCESS_POLL_MS == 5000; },
       "Invalid numeric value for PROCESS_POLL_MS: '99999999999'."},
      {"CPU_TEMP_THRESHOLD", "75.9", [](auto& c) { return c.CPU_TEMP_THRESHOLD == 75; }, ""},
      {"GPU_TEMP_THRESHOLD", "hot", [](auto& c) { return c.GPU_TEMP_THRESHOLD == 85; },
       "Invalid numeric value for GPU_TEMP_THRESHOLD: 'hot'."},
      {"GPU_TEMP_THRESHOLD", "121", [](auto& c) { return c.GPU_TEMP_THRESHOLD == 85; },
       "GPU_TEMP_THRESHOLD value 121 out of range (30-120)."},
      {"DB_RETAIN_SMART_DATA_DAYS", "36500", [](auto& c) { return c.DB_RETAIN_SMART_DATA_DAYS == 36500; }, ""},
      {"DB_RETAIN_CHE_PIPELINE_HOURS", "-1", [](auto& c) { return c.DB_RETAIN_CHE_PIPELINE_HOURS == 2; },
       "DB_RETAIN_CHE_PIPELINE_HOURS value -1 out of range (0-24000)."},
      {"OPPORTUNISTIC_EXPORT_MAX_PER_DAY", "100", [](auto& c) { return c.OPPORTUNISTIC_EXPORT_MAX_PER_DAY == 100; },
       ""},
      {"CLOUD_CONNECTIVITY_TIMEOUT_MS", "30001", [](auto& c) { return c.CLOUD_CONNECTIVITY_TIMEOUT_MS == 2000; },
       "CLOUD_CONNECTIVITY_TIMEOUT_MS value 30001 out of range (250-30000)."},
      {"CLOUD_CONNECTIVITY_FRESH_MINUTES", "0", [](auto& c) { return c.CLOUD_CONNECTIVITY_FRESH_MINUTES == 5; },
       "CLOUD_CONNECTIVITY_FRESH_MINUTES value 0 out of range (1-240)."},
      {"ENABLE_SMARTCTL", "0", [](auto& c) { return !c.ENABLE_SMARTCTL; }, ""},
      {"CLOUD_BASE_URL", "http://127.0.0.1:8765/", [](auto& c) { return c.CLOUD_BASE_URL == "http://127.0.0.1:8765"; },
       ""},
      {"CLOUD_BASE_URL", "https://cloud.example.com",
       [](auto& c) { return c.CLOUD_BASE_URL == "https://cloud.example.com"; }, ""},
      {"CLOUD_BASE_URL", "http://cloud.example.com", [](auto& c) { return c.CLOUD_BASE_URL == kBuiltInCloudBaseUrl; },
       "CLOUD_BASE_URL refused (https://, or http:// to a loopback address only): 'http://cloud.example.com'. Using "
       "'https://cloud.vantorix.app'."},
      {"CLOUD_BASE_URL", "ftp://127.0.0.1", [](auto& c) { return c.CLOUD_BASE_URL == kBuiltInCloudBaseUrl; },
       "CLOUD_BASE_URL refused (https://, or http:// to a loopback address only): 'ftp://127.0.0.1'. Using "
       "'https://cloud.vantorix.app'."},
      {"HTTP_ADMIN_GROUP", " wheel ", [](auto& c) { return c.HTTP_ADMIN_GROUP == "wheel"; }, ""},
      {"HTTP_ADMIN_GROUP", "", [](auto& c) { return c.HTTP_ADMIN_GROUP.empty(); }, ""},
      {"HTTP_ADMIN_GROUP", "adm;rm", [](auto& c) { return c.HTTP_ADMIN_GROUP == "sudo"; },
       "Invalid HTTP_ADMIN_GROUP value: 'adm;rm'. Using 'sudo'."},
      {"HTTP_ADMIN_GROUP", "-x", [](auto& c) { return c.HTTP_ADMIN_GROUP == "sudo"; },
       "Invalid HTTP_ADMIN_GROUP value: '-x'. Using 'sudo'."},
  };
  for (const Case& c : cases) {
    std::vector<std::string> warnings;
    // The warnings are taken from the same build that the predicate checks, so field and message
    // are tested together.
    const ServiceConfig config = Build({{c.key, c.value}}, &warnings);
    EXPECT_TRUE(c.check(config)) << c.key << "=" << c.value;
    // Tests the first character, so the pointer must not be null; a row without a warning uses an
    // empty string.
    if (*c.warning) {
      // Comparing whole vectors fails on a changed text as well as on a second, unexpected
      // warning.
      EXPECT_EQ(warnings, std::vector<std::string>{c.warning}) << c.key << "=" << c.value;
    } else {
      // The first unexpected warning goes into the failure text, which then shows what the parser
      // objected to.
      EXPECT_TRUE(warnings.empty()) << c.key << "=" << c.value << ": " << (warnings.empty() ? "" : warnings[0]);
    }
  }
}

// With no values at all, every field comes from its default or is derived, and nothing may be
// reported. The second half checks how one key overrides another.
TEST(ServiceSettings, DefaultsAndDerivedFields) {
  std::vector<std::string> warnings;
  const ServiceConfig c = Build({}, &warnings);
  EXPECT_TRUE(warnings.empty());
  EXPECT_EQ(c.LOG_LEVEL, LogLevel::WARN);
  // The same 30000 and 5000 are what the table above expects after a rejected poll interval, so a
  // changed default must be changed in both tests.
  EXPECT_EQ(c.HARDWARE_POLL_MS, 30000u);
  EXPECT_EQ(c.PROCESS_POLL_MS, 5000u);
  // The field holds bytes although the setting is given in megabytes: 2 * 1048576 = 2097152.
  EXPECT_EQ(c.MAX_LOG_SIZE_MB, 2097152u);
  EXPECT_EQ(c.update_channel, "stable");
  // The default feed root must carry no URL scheme, so searching for the separator has to find
  // nothing.
  EXPECT_EQ(c.update_feed_root.find("://"), std::string::npos);
  // Compared with the platform's own answer instead of a fixed value, so the test holds for
  // privileged and ordinary users alike.
  EXPECT_EQ(c.is_admin, vantorix::platform::IsAdministrator());

  // ENABLE_LOGGING_V2 false forces file logging off, with one message only when it was on.
  Build({{"ENABLE_LOGGING_V2", "false"}}, &warnings);
  // LOG_TO_FILES is not given here; the message appears because it is on by default.
  EXPECT_EQ(warnings, std::vector<std::string>{"ENABLE_LOGGING_V2=false; disabling file logging."});
  EXPECT_FALSE(Build({{"ENABLE_LOGGING_V2", "false"}}).LOG_TO_FILES);
  // File logging is already off by its own key, so there is nothing to disable and the message
  // must stay away.
  Build({{"ENABLE_LOGGING_V2", "false"}, {"LOG_TO_FILES", "false"}}, &warnings);
  EXPECT_TRUE(warnings.empty());
}

// The CHE tuning keys count only when ALLOW_ADVANCED_CHE_TUNING is true and, in addition, either
// DEV_SANDBOX or the environment variable is true. The cases show that neither half is enough
// alone, that the variable is trimmed and read without regard to case ("  yes ", "ON"), and that
// "2" does not count as true.
TEST(ServiceSettings, EngineeringGate) {
  // A mix of good and bad values: with the gate open, two of them must be refused and the others
  // taken. The ALLOW_ADVANCED_CHE_TUNING entry is replaced in each case below.
  const ConfigValues tuning = {{"ALLOW_ADVANCED_CHE_TUNING", "true"},   {"CHE_GROWTH_THRESHOLD", "0.45"},
                               {"CHE_PRUNE_THRESHOLD", "0.0001"},       {"CHE_SPECIALIZE_THRESHOLD", "1"},
                               {"CHE_GROWTH_COOLDOWN_MS", "600"},       {"CHE_MIN_NEURON_AGE_CYCLES", "100"},
                               {"CHE_GROWTH_WARMUP_PREDICTIONS", "nan"}};
  struct GateCase {
    const char* env;  // nullptr: unset
    const char* sandbox;
    const char* allow;
    bool open;
  } cases[] = {
      {nullptr, "false", "true", false}, {nullptr, "true", "true", true}, {"  yes ", "false", "true", true},
      {"ON", "false", "true", true},     {"2", "false", "true", false},   {"1", "false", "false", false},
      {nullptr, "true", "false", false},
  };
  for (const auto& g : cases) {
    // The environment belongs to the whole process, so each case sets or clears the variable;
    // otherwise the value of the case before would decide the result.
    if (g.env) {
      ::setenv("VANTORIX_ENGINEERING_MODE", g.env, 1);
    } else {
      ::unsetenv("VANTORIX_ENGINEERING_MODE");
    }
    // A copy, so that the changes for one case do not reach the next.
    ConfigValues values = tuning;
    values["DEV_SANDBOX"] = g.sandbox;
    values["ALLOW_ADVANCED_CHE_TUNING"] = g.allow;
    std::vector<std::string> warnings;
    const ServiceConfig c = Build(values, &warnings);
    // Names the case in failure texts; the null pointer of an unset variable is replaced, since it
    // cannot be appended to a string.
    const std::string where = std::string("env=") + (g.env ? g.env : "(unset)") + " sandbox=" + g.sandbox;
    if (g.open) {
      EXPECT_DOUBLE_EQ(c.CHE_GROWTH_THRESHOLD, 0.45) << where;
      // An out of range value falls back to the default 0.01 and is not raised to the lower bound.
      EXPECT_DOUBLE_EQ(c.CHE_PRUNE_THRESHOLD, 0.01) << where;  // below 0.0005
      // The raw text is "1": a whole number is accepted for a fractional setting.
      EXPECT_DOUBLE_EQ(c.CHE_SPECIALIZE_THRESHOLD, 1.0) << where;
      EXPECT_EQ(c.CHE_GROWTH_COOLDOWN_MS, 600u) << where;
      EXPECT_EQ(c.CHE_MIN_NEURON_AGE_CYCLES, 100u) << where;
      // "nan" is refused as not numeric, which leaves the default of 500.
      EXPECT_EQ(c.CHE_GROWTH_WARMUP_PREDICTIONS, 500u) << where;
      // The order matters, prune before warmup, and the accepted keys add nothing. The extra
      // parentheses keep the macro from splitting its arguments at the comma inside the braces.
      EXPECT_EQ(warnings, (std::vector<std::string>{"CHE_PRUNE_THRESHOLD value 0.0001 out of range (0.0005-0.05).",
                                                    "Invalid numeric value for CHE_GROWTH_WARMUP_PREDICTIONS: 'nan'."}))
          << where;
    } else {
      // Locked, even the valid 0.45 and 600 are ignored and the defaults remain.
      EXPECT_DOUBLE_EQ(c.CHE_GROWTH_THRESHOLD, 0.35) << where;
      EXPECT_EQ(c.CHE_GROWTH_COOLDOWN_MS, 5000u) << where;
      // One summary replaces the messages for single keys: the bad prune and warmup values are not
      // reported while the gate is shut.
      EXPECT_EQ(warnings,
                std::vector<std::string>{"Advanced CHE tuning keys present but ignored (engineering mode locked)."})
          << where;
    }
  }
  ::unsetenv("VANTORIX_ENGINEERING_MODE");
  // The variable has just been cleared, so here the sandbox alone opens the gate, with "1" as the
  // spelling of true.
  std::vector<std::string> warnings;
  Build({{"CHE_GROWTH_THRESHOLD", "x"}, {"DEV_SANDBOX", "1"}, {"ALLOW_ADVANCED_CHE_TUNING", "1"}}, &warnings);
  // An unreadable threshold behind an open gate gives its own message and not the summary.
  EXPECT_EQ(warnings, std::vector<std::string>{"Invalid numeric value for CHE_GROWTH_THRESHOLD: 'x'."});
}

}  // namespace
}  // namespace Vantorix
