#pragma once
// ConfigManager: the process-wide owner of vantorix.conf.
//
// It creates the file from its template when missing, reads it into raw
// values keyed by upper-case key, validates them into a ServiceConfig, and
// rewrites the file in one canonical form (the template's rows, then any keys
// the template does not know).
//
// Thread safety: every member may be called from any thread. Reads, rewrites
// and lookups are serialised by one mutex. GetConfig() hands out an immutable
// snapshot that a read replaces whole, so a reader never sees a half-built
// record: keep the shared_ptr for as long as the values are used.
//
// Rewrites are atomic (temporary file, fsync, rename) and start from the file's
// current content when it is readable, else from the last values read
// successfully; an update with a key outside [A-Z0-9_] (after upper-casing) or
// a value holding CR, LF or NUL is refused whole. A rewrite never loses what
// the operator wrote: when it would drop lines it cannot read or keys outside
// [A-Z0-9_], or when the file is there but cannot be read, the file as it was
// is kept as vantorix.conf.bad first.
//
// Every warning of a read (malformed lines, rejected values) is logged once at
// WARN; the same warning at a later read is not logged again.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "Core/shared-utils/service_config.h"

namespace Vantorix {

using ConfigValues = std::unordered_map<std::string, std::string>;

class ConfigManager {
 public:
  static ConfigManager& GetInstance();

  // Once per instance: chooses the folder (empty: the executable's folder),
  // creates the file from the template when it does not exist, reads it.
  // A file that is there but cannot be read (or whose existence cannot be
  // told) stays as it is, with the reason logged; the record keeps its
  // defaults and the instance is initialised in that folder all the same.
  void Initialize(const std::filesystem::path& config_folder);

  // Reads the file again; false when it cannot be opened (the values of the
  // last successful read then stay in force). Initialises with an empty folder
  // when not yet initialised and returns whether that happened.
  bool Reload();

  // The raw value of the last successful read (key case-insensitive).
  std::optional<std::string> GetValue(std::string_view key) const;
  // GetValue converted like strtol: leading blanks and a sign accepted, stops
  // at the first non-digit; nothing when absent, digit-less or beyond 32 bits.
  std::optional<std::int32_t> GetInt(std::string_view key) const;

  // The current validated settings; never null.
  std::shared_ptr<const ServiceConfig> GetConfig() const;

  // Merges the updates (keys upper-cased, values as given) over the file's
  // current content and writes the canonical file. False, with a WARN, when an
  // update is refused or the write fails; the old file then stays intact.
  // Raw values and settings change only at the next Reload().
  bool WriteCanonicalConfig(const ConfigValues& updates);

  // Messages of the last read (invalid values, malformed lines), in order.
  std::vector<std::string> GetWarnings() const;
  std::filesystem::path GetConfigFilePath() const;
  bool IsInitialized() const;

  // Tests of other subsystems: publish a record directly.
  void PublishForTesting(const ServiceConfig& config);

  // The service uses GetInstance(); tests may build their own instance.
  ConfigManager();
  ~ConfigManager();
  ConfigManager(const ConfigManager&) = delete;
  ConfigManager& operator=(const ConfigManager&) = delete;

 private:
  void InitializeLocked(const std::filesystem::path& config_folder);
  void CreateDefaultConfig() const;
  bool LoadFromDisk();
  void LogNewWarnings();
  // Keeps the file as it was beside it (text: its content; nullptr: unreadable,
  // moved aside). Throws when that cannot be done: the rewrite is then refused.
  void KeepBadCopy(const std::string* text) const;
  void ApplySettings();
  void AddWarning(std::string text);
  void Publish(std::shared_ptr<const ServiceConfig> config);

  mutable std::mutex mutex_;  // guards every member below except snapshot_
  bool initialized_ = false;
  std::filesystem::path config_folder_;
  std::filesystem::path config_file_;
  ConfigValues raw_values_;        // what GetValue serves: the last successful read
  ConfigValues last_good_values_;  // rewrite base when the file cannot be read
  std::vector<std::string> warnings_;
  std::set<std::string> logged_warnings_;  // every warning logged so far

  mutable std::mutex snapshot_mutex_;  // guards snapshot_ only; held for a pointer copy
  std::shared_ptr<const ServiceConfig> snapshot_;
};

// ---- Pieces of the manager, exposed for table tests ----

// Reads configuration text: CR before LF dropped, blank and '#' lines skipped,
// key = text before the first '=' (trimmed, upper-cased), value = the rest
// (trimmed). Malformed lines and empty keys add a warning. No BOM handling.
ConfigValues ParseConfigText(std::string_view text, std::vector<std::string>& warnings);

// The canonical file as lines: template rows with the values (defaults for
// keys not given), then the custom keys sorted byte-wise after a header.
std::vector<std::string> BuildCanonicalLines(ConfigValues values);

// Validates raw values into a record, appending one warning per rejected value.
ServiceConfig BuildServiceConfig(const ConfigValues& values, std::vector<std::string>& warnings);

// Engineering mode: DEV_SANDBOX set in the settings, or VANTORIX_ENGINEERING_MODE
// (1, true, yes or on) in the environment. It unlocks the advanced tuning keys
// and the development interface folders.
bool IsEngineeringMode(const ServiceConfig& config);

// Decimal conversion with the C library's rules, independent of the locale.
std::optional<std::int32_t> ParseInt32(std::string_view text);

}  // namespace Vantorix
