/*
 * Reads and writes the record of installed versions through RegistryKey. The read path opens keys
 * without creating them and fills an InstalledVersions; the write paths go through OpenOrCreate,
 * which logs the store's code when it fails. Both directions take their value names from
 * ComponentRegistryValueName, so a version is found again under the name it was written with.
 * Versions and the UpdatedAt stamp are written by separate calls, so a caller that wants both must
 * make both.
 */
#include "Core/service-engine/update/update_registry.h"

#include <ctime>
#include <optional>

#include <fmt/format.h>

#include "Core/shared-utils/logger.h"
#include "Core/shared-utils/product_names.h"
#include "Platform/registry.h"
#include "Platform/utf8.h"
#include "proto/update_manifest.pb.h"

namespace Vantorix {
namespace {

using vantorix::platform::kRegistryNotFound;
using vantorix::platform::kRegistrySuccess;
using vantorix::platform::RegistryKey;

constexpr const char* kUpdatedAt = "UpdatedAt";
// The read buffers of the record, in UTF-16 units with the terminating NUL.
constexpr std::size_t kUpdatedAtUnits = 128;
constexpr std::size_t kVersionUnits = 512;

// A text value that fits its buffer; empty otherwise.
std::optional<std::string> ReadText(const RegistryKey& key, const std::string& name, std::size_t units) {
  std::string text;
  if (key.GetString(name, &text) != kRegistrySuccess) return std::nullopt;
  // The limit counts UTF-16 units, not UTF-8 bytes, and the added 1 is the terminating NUL: with
  // 128 units a text of 127 passes and one of 128 is dropped.
  if (vantorix::platform::Utf8ToUtf16(text).size() + 1 > units) return std::nullopt;
  return text;
}

bool OpenOrCreate(const char* path, RegistryKey& key, const char* message) {
  const long result = RegistryKey::Create(path, &key);
  if (result == kRegistrySuccess) return true;
  VLOG_ERROR(SERVICE_ENGINE, "{}: {}", message, result);
  return false;
}

bool OpenOrCreateComponentsKey(RegistryKey& key) {
  RegistryKey base;
  if (!OpenOrCreate(kProductRegistryKey, base, "Failed to open Vantorix registry key")) return false;
  return OpenOrCreate(kComponentsRegistryKey, key, "Failed to open Vantorix registry components key");
}

bool WriteValue(const RegistryKey& key, const std::string& name, const std::string& version) {
  const long result = key.SetString(name, version);
  if (result == kRegistrySuccess) return true;
  VLOG_ERROR(SERVICE_ENGINE, "Failed to write registry value '{}' ({}).", name, result);
  return false;
}

// The components ReadInstalledVersions looks for. A new component needs an entry here as well as a
// case in ComponentRegistryValueName; with the case alone its version would be written but not
// read back.
constexpr ComponentName kComponents[] = {
    vantorix::update::DESKTOP, vantorix::update::SERVICE,  vantorix::update::LHM,     vantorix::update::UI,
    vantorix::update::DLLS,    vantorix::update::SMARTCTL, vantorix::update::UPDATER,
};

}  // namespace

std::string ComponentRegistryValueName(ComponentName component) {
  switch (component) {
    case vantorix::update::DESKTOP:
      return "Desktop";
    case vantorix::update::SERVICE:
      return "Service";
    case vantorix::update::LHM:
      return "LHM";
    case vantorix::update::UI:
      return "UI";
    case vantorix::update::DLLS:
      return "DLLS";
    case vantorix::update::SMARTCTL:
      return "SMARTCTL";
    case vantorix::update::UPDATER:
      return "Updater";
    default:
      return {};
  }
}

bool ReadInstalledVersions(InstalledVersions& out) {
  // Clears what the caller passed in, so no entry of an earlier read survives, even on failure. A
  // failure at the components key can still leave updated_at filled.
  out = InstalledVersions{};
  RegistryKey base;
  long result = RegistryKey::Open(kProductRegistryKey, &base);
  if (result == kRegistryNotFound) return true;
  if (result != kRegistrySuccess) {
    VLOG_ERROR(SERVICE_ENGINE, "Failed to open Vantorix registry: {}", result);
    return false;
  }
  if (auto text = ReadText(base, kUpdatedAt, kUpdatedAtUnits)) out.updated_at = std::move(*text);
  RegistryKey components;
  result = RegistryKey::Open(kComponentsRegistryKey, &components);
  if (result == kRegistryNotFound) return true;
  if (result != kRegistrySuccess) {
    VLOG_ERROR(SERVICE_ENGINE, "Failed to open components subkey: {}", result);
    return false;
  }
  for (const ComponentName component : kComponents) {
    // A skipped value leaves no map entry, so a caller can tell a missing version from one stored
    // as an empty text.
    if (auto text = ReadText(components, ComponentRegistryValueName(component), kVersionUnits)) {
      out.versions[component] = std::move(*text);
    }
  }
  return true;
}

bool WriteInstalledVersion(ComponentName component, const std::string& version) {
  RegistryKey key;
  if (!OpenOrCreateComponentsKey(key)) return false;
  const std::string name = ComponentRegistryValueName(component);
  // A component without a value name is a failure here, while WriteInstalledVersions passes over
  // it and can still return true.
  if (name.empty()) return false;
  return WriteValue(key, name, version);
}

bool WriteInstalledVersions(const std::unordered_map<ComponentName, std::string>& versions) {
  if (versions.empty()) return true;
  RegistryKey key;
  if (!OpenOrCreateComponentsKey(key)) return false;
  bool ok = true;
  for (const auto& [component, version] : versions) {
    const std::string name = ComponentRegistryValueName(component);
    if (name.empty()) continue;
    // Goes on after a failure, so one value that cannot be written does not keep the others from
    // being recorded. A false result can therefore mean a partly updated record.
    if (!WriteValue(key, name, version)) ok = false;
  }
  return ok;
}

std::string FormatUpdatedAt(std::chrono::system_clock::time_point time) {
  const auto since_epoch = time.time_since_epoch();
  // floor rounds towards the past, which keeps millis within 0 to 999 for times before 1970 too:
  // 1.25 s before the epoch gives -2 seconds and 750 ms, where a truncating cast would give -1 and
  // -250.
  const auto seconds = std::chrono::floor<std::chrono::seconds>(since_epoch);
  const auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(since_epoch - seconds).count();
  const std::time_t whole = static_cast<std::time_t>(seconds.count());
  std::tm utc{};
  gmtime_r(&whole, &utc);
  // tm_year counts from 1900 and tm_mon from 0, so March 2024 arrives as 124 and 2.
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:03}Z", utc.tm_year + 1900, utc.tm_mon + 1, utc.tm_mday,
                     utc.tm_hour, utc.tm_min, utc.tm_sec, millis);
}

bool WriteUpdatedAtNow() {
  RegistryKey base;
  if (!OpenOrCreate(kProductRegistryKey, base, "Failed to open Vantorix registry key")) return false;
  const long result = base.SetString(kUpdatedAt, FormatUpdatedAt(std::chrono::system_clock::now()));
  if (result == kRegistrySuccess) return true;
  VLOG_ERROR(SERVICE_ENGINE, "Failed to write UpdatedAt registry value ({}).", result);
  return false;
}

}  // namespace Vantorix
