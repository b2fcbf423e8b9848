#include "Core/shared-utils/config_manager.h"

#include <fstream>
#include <iterator>
#include <stdexcept>

#include <fmt/format.h>

#include "Core/shared-utils/config_text.h"
#include "Core/shared-utils/json_writer.h"
#include "Core/shared-utils/logger.h"
#include "Platform/atomic_file.h"
#include "Platform/paths.h"

namespace Vantorix {
namespace {

constexpr std::string_view kConfigFileName = "vantorix.conf";

constexpr std::string_view kBadCopySuffix = ".bad";
// Warnings told per read; the rest are counted. The operator's file is kept.
constexpr std::size_t kMaxLoggedWarnings = 20;
// A warning quotes the operator's line; a line of a megabyte is cut.
constexpr std::size_t kMaxWarningLength = 300;

// The whole file, or nothing when it cannot be opened or read, with the reason
// in *why.
std::optional<std::string> ReadWholeFile(const std::filesystem::path& path, std::string* why = nullptr) {
  const auto fail = [&](std::string reason) -> std::optional<std::string> {
    if (why != nullptr) *why = std::move(reason);
    return std::nullopt;
  };
  std::error_code ec;
  const auto status = std::filesystem::status(path, ec);
  if (status.type() == std::filesystem::file_type::not_found) return fail("no such file");
  if (ec) return fail(ec.message());
  if (!std::filesystem::is_regular_file(status)) return fail("not a regular file");
  try {
    std::ifstream in(path, std::ios::binary);
    if (!in.is_open()) return fail("cannot be opened");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad()) return fail("read error");
    return text;
  } catch (const std::exception&) {
    return fail("read error");  // the stream buffer throws on an I/O error
  }
}

// Something (a file, a link, anything) is at the path, or its existence
// cannot be told: a rewrite must not simply replace it.
bool SomethingIsAt(const std::filesystem::path& path) {
  std::error_code ec;
  const auto status = std::filesystem::symlink_status(path, ec);
  return status.type() != std::filesystem::file_type::not_found && (ec || std::filesystem::exists(status));
}

std::string ShortText(std::string text) {
  if (text.size() > kMaxWarningLength) {
    text.resize(kMaxWarningLength);
    text += "...";
  }
  return text;
}

// Writes the lines, each ending in LF, replacing the file atomically.
void WriteConfigLines(const std::filesystem::path& path, const std::vector<std::string>& lines) {
  std::string content;
  for (const auto& line : lines) {
    content += line;
    content += '\n';
  }
  std::string error;
  if (!vantorix::platform::WriteFileAtomically(path, content, &error)) {
    throw std::runtime_error(fmt::format("Failed to write config file '{}': {}", path.string(), error));
  }
}

bool IsValidKey(std::string_view key) {
  if (key.empty()) return false;
  for (char c : key)
    if (!((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_')) return false;
  return true;
}

bool IsValidValue(std::string_view value) {
  return value.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

}  // namespace

ConfigManager::ConfigManager() : snapshot_(std::make_shared<const ServiceConfig>()) {}
ConfigManager::~ConfigManager() = default;

ConfigManager& ConfigManager::GetInstance() {
  // Never destroyed: detached threads may still read the settings while static
  // objects are torn down at exit. It holds nothing that needs a flush.
  static ConfigManager* instance = new ConfigManager();
  return *instance;
}

void ConfigManager::Initialize(const std::filesystem::path& config_folder) {
  std::lock_guard lock(mutex_);
  if (initialized_) return;
  InitializeLocked(config_folder);
}

void ConfigManager::InitializeLocked(const std::filesystem::path& config_folder) {
  std::filesystem::path folder = config_folder;
  if (folder.empty()) {
    const auto exe = vantorix::platform::ExecutablePath();
    std::error_code ec;
    folder = exe.empty() ? std::filesystem::current_path(ec) : exe.parent_path();
  }
  const std::filesystem::path file = folder / kConfigFileName;
  config_folder_ = folder;
  config_file_ = file;
  // A file whose existence cannot be told (a link loop, a folder that cannot
  // be searched) is the operator's: no default over it, no other folder; the
  // read below reports why it cannot be read.
  std::error_code exists_ec;
  if (!std::filesystem::exists(file, exists_ec) && !exists_ec) CreateDefaultConfig();
  if (!LoadFromDisk()) VLOG_WARN(SERVICE_MAIN, "Failed to load configuration from '{}'.", config_file_.string());
  initialized_ = true;
}

void ConfigManager::CreateDefaultConfig() const {
  std::error_code ec;
  std::filesystem::create_directories(config_file_.parent_path(), ec);
  try {
    WriteConfigLines(config_file_, BuildCanonicalLines({}));
    VLOG_INFO(SERVICE_MAIN, "Created default configuration at '{}'.", config_file_.string());
  } catch (const std::exception& e) {
    VLOG_WARN(SERVICE_MAIN, "Failed to create default configuration at '{}': {}", config_file_.string(), e.what());
  }
}

bool ConfigManager::LoadFromDisk() {
  raw_values_.clear();
  warnings_.clear();
  std::string why;
  const auto text = ReadWholeFile(config_file_, &why);
  if (!text) {
    // The record and the rewrite base keep the values of the last good read.
    VLOG_WARN(SERVICE_MAIN, "Unable to open configuration file '{}'.", config_file_.string());
    VLOG_WARN(SERVICE_MAIN, "Configuration file '{}' cannot be read: {}", config_file_.string(), why);
    return false;
  }
  raw_values_ = ParseConfigText(*text, warnings_);
  last_good_values_ = raw_values_;
  ApplySettings();
  LogNewWarnings();
  return true;
}

void ConfigManager::LogNewWarnings() {
  std::size_t logged = 0;
  std::size_t held_back = 0;
  for (const auto& warning : warnings_) {
    if (logged_warnings_.count(warning) != 0) continue;
    if (logged == kMaxLoggedWarnings) {
      ++held_back;
      continue;
    }
    logged_warnings_.insert(warning);
    ++logged;
    VLOG_WARN(SERVICE_MAIN, "[CONFIG] {}", ShortText(warning));
  }
  if (held_back > 0) {
    VLOG_WARN(SERVICE_MAIN, "[CONFIG] {} more configuration warnings for '{}' not shown", held_back,
              config_file_.string());
  }
}

void ConfigManager::ApplySettings() {
  Publish(std::make_shared<const ServiceConfig>(BuildServiceConfig(raw_values_, warnings_)));
}

void ConfigManager::AddWarning(std::string text) { warnings_.push_back(std::move(text)); }

void ConfigManager::Publish(std::shared_ptr<const ServiceConfig> config) {
  std::lock_guard lock(snapshot_mutex_);
  snapshot_ = std::move(config);
}

bool ConfigManager::Reload() {
  std::lock_guard lock(mutex_);
  if (initialized_) return LoadFromDisk();
  try {
    InitializeLocked({});
  } catch (const std::exception& e) {
    VLOG_WARN(SERVICE_MAIN, "Failed to load configuration: {}", e.what());
  }
  return initialized_;
}

std::optional<std::string> ConfigManager::GetValue(std::string_view key) const {
  std::lock_guard lock(mutex_);
  auto it = raw_values_.find(ToUpperAscii(key));
  if (it == raw_values_.end()) return std::nullopt;
  return it->second;
}

std::optional<std::int32_t> ConfigManager::GetInt(std::string_view key) const {
  const auto value = GetValue(key);
  if (!value) return std::nullopt;
  return ParseInt32(*value);
}

std::shared_ptr<const ServiceConfig> ConfigManager::GetConfig() const {
  std::lock_guard lock(snapshot_mutex_);
  return snapshot_;
}

bool ConfigManager::WriteCanonicalConfig(const ConfigValues& updates) {
  std::lock_guard lock(mutex_);
  for (const auto& [key, value] : updates) {
    if (!IsValidKey(ToUpperAscii(key))) {
      VLOG_WARN(SERVICE_MAIN, "Refusing configuration update: invalid key \"{}\".", JsonEscape(key));
      return false;
    }
    if (!IsValidValue(value)) {
      VLOG_WARN(SERVICE_MAIN, "Refusing configuration update: value of {} holds a line break or NUL.",
                ToUpperAscii(key));
      return false;
    }
  }
  try {
    // Merge over what the file holds now, so edits made since the last read
    // (and earlier write-backs) survive; without a readable file, over the
    // last values read successfully.
    if (config_file_.empty()) throw std::runtime_error("Failed to write config file: no configuration file chosen");
    ConfigValues merged = last_good_values_;
    std::size_t dropped_lines = 0;
    std::optional<std::string> text = ReadWholeFile(config_file_);
    if (text) {
      std::vector<std::string> unreadable;
      merged = ParseConfigText(*text, unreadable);
      dropped_lines = unreadable.size();
    }
    // Keys outside [A-Z0-9_] (binary bytes, a NUL, blanks) never go back
    // into the file; the kept copy below holds them.
    std::size_t dropped_keys = 0;
    for (auto it = merged.begin(); it != merged.end();) {
      if (IsValidKey(it->first)) {
        ++it;
        continue;
      }
      VLOG_WARN(SERVICE_MAIN, "[CONFIG] Dropping invalid configuration key \"{}\".", ShortText(JsonEscape(it->first)));
      it = merged.erase(it);
      ++dropped_keys;
    }
    for (const auto& [key, value] : updates) merged[ToUpperAscii(key)] = value;
    // What the rewrite cannot carry over stays with the operator: the file as
    // it was, beside the new one.
    if (text ? (dropped_lines > 0 || dropped_keys > 0) : SomethingIsAt(config_file_)) {
      KeepBadCopy(text ? &*text : nullptr);
    }
    WriteConfigLines(config_file_, BuildCanonicalLines(std::move(merged)));
    return true;
  } catch (const std::exception& e) {
    VLOG_WARN(SERVICE_MAIN, "Failed to write configuration: {}", e.what());
    return false;
  }
}

void ConfigManager::KeepBadCopy(const std::string* text) const {
  std::filesystem::path bad = config_file_;
  bad += kBadCopySuffix;
  if (text != nullptr) {
    std::string error;
    if (!vantorix::platform::WriteFileAtomically(bad, *text, &error)) {
      throw std::runtime_error(
          fmt::format("Failed to keep the original configuration as '{}': {}", bad.string(), error));
    }
  } else {
    // Unreadable: moved aside whole, whatever it is.
    std::error_code ec;
    std::filesystem::rename(config_file_, bad, ec);
    if (ec) {
      throw std::runtime_error(
          fmt::format("Failed to move the unreadable configuration to '{}': {}", bad.string(), ec.message()));
    }
  }
  VLOG_WARN(SERVICE_MAIN, "[CONFIG] The configuration as it was, with what the rewrite cannot keep, is in '{}'.",
            bad.string());
}

std::vector<std::string> ConfigManager::GetWarnings() const {
  std::lock_guard lock(mutex_);
  return warnings_;
}

std::filesystem::path ConfigManager::GetConfigFilePath() const {
  std::lock_guard lock(mutex_);
  return config_file_;
}

bool ConfigManager::IsInitialized() const {
  std::lock_guard lock(mutex_);
  return initialized_;
}

void ConfigManager::PublishForTesting(const ServiceConfig& config) {
  Publish(std::make_shared<const ServiceConfig>(config));
}

}  // namespace Vantorix
