#pragma once
// The record of installed component versions, in the registry store of
// Platform/registry.h: key SOFTWARE\Vantorix, value "UpdatedAt" (UTC,
// "YYYY-MM-DDTHH:MM:SS.mmmZ") and one text value per component in its
// sub-key "Components". The layout is shared with the updater program; see
// docs/UPDATE_REGISTRY.md.
//
// Reading never creates a key; a missing key or sub-key is an empty record,
// not a failure. Values that are missing, of another type or too long (an
// "UpdatedAt" of 128 UTF-16 units or more, a version of 512 or more) are
// skipped. Writers create missing keys. Failures are logged at ERROR
// (SERVICE_ENGINE) with the store's Windows error code and reported as false.
//
// Thread safety: no state; the store replaces its files atomically, so a
// reader sees a value's old or new text.

#include <chrono>
#include <string>
#include <unordered_map>

#include "proto/messages_fwd.h"

namespace Vantorix {

using vantorix::update::ComponentName;

struct InstalledVersions {
  std::unordered_map<ComponentName, std::string> versions;  // UTF-8, as the manifest gave them
  std::string updated_at;                                   // "UpdatedAt", UTF-8; empty: none
};

// "Desktop", "Service", "LHM", "UI", "DLLS", "SMARTCTL", "Updater"; empty for
// any other value.
std::string ComponentRegistryValueName(ComponentName component);

bool ReadInstalledVersions(InstalledVersions& out);
bool WriteInstalledVersion(ComponentName component, const std::string& version);
// True when every entry with a value name was written (an empty map writes
// nothing and creates no key).
bool WriteInstalledVersions(const std::unordered_map<ComponentName, std::string>& versions);
bool WriteUpdatedAtNow();
// The "UpdatedAt" text of a time: milliseconds truncated, never rounded.
std::string FormatUpdatedAt(std::chrono::system_clock::time_point time);

}  // namespace Vantorix
