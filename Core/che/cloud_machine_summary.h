#pragma once
// What the cloud exporter tells the cloud about the machine itself: the
// machine summary (identity row, hardware models and counts, component
// versions) and the readers it is built from, plus the connectivity probe of
// the cloud endpoint.
//
// Everything here runs on the caller's thread and keeps no state. The readers
// never throw: a missing row, key, value or file gives an empty text or a
// zero. Identity texts are outside input (the system's own names, typed by
// users or vendors) and are repaired to UTF-8 before they enter JSON.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <json/json.h>

#include "Core/database/hardware_inventory_store.h"
#include "Core/database/machine_identity_manager.h"

namespace Vantorix::CHE {

// The stored hardware components, read across the whole table whatever
// snapshot they belong to; empty and zero where nothing was found.
struct HardwareSummary {
  std::string cpu_model;
  std::string gpu_model;
  double memory_gb = 0.0;
  std::string disk_model;
  std::string disk_type;
  std::int32_t gpu_count = 0;
  std::int32_t disk_count = 0;
};

// The queries in their fixed order; a query that fails or has no row leaves
// its fields at their defaults; a number that does not parse ends the
// reading with the fields read so far.
HardwareSummary LoadHardwareSummary();

// A text value of a key below HKEY_LOCAL_MACHINE ("SOFTWARE\\Vantorix");
// empty when the key or value is missing, of another type or longer than
// 255 UTF-16 units.
std::string ReadRegistryString(std::string_view sub_key, std::string_view name);

// The version of one of the system's own executables: the build's version
// when the file exists, else empty.
std::string GetFileVersionString(const std::filesystem::path& path);

// The text cut at its first '+' (build metadata), then at its first '-'
// (pre-release tag), without blanks and tabs at either end.
std::string CleanVersionText(std::string_view text);

// Valid UTF-8 as it is; any other text read as ISO-8859-1 (one code point
// per byte).
std::string EnsureUtf8(std::string_view text);

// The member as a double when the value is an object whose member is a
// number; else 0.
double GetJsonNumberMember(const Json::Value& value, const char* name);

// The "component_versions" object: "service", "desktop", "lhm", "updater"
// from the registry's Components key, else from the files beside the running
// executable (JSON null when neither gives "service"), "smartctl" from the
// trusted smartctl's --version (2 s at most) and "jsoncpp" from the library.
// May throw; the summary then goes without it.
Json::Value ReadComponentVersions();

// What one summary is built from.
struct MachineSummarySources {
  Database::MachineIdentity identity;
  std::optional<vantorix::service::HardwareSnapshot> snapshot;
  // Asked only when the snapshot leaves hardware values missing.
  std::function<HardwareSummary()> hardware_fallback;
  // Asked once; an exception drops "component_versions" from the summary.
  std::function<Json::Value()> component_versions;
  std::string updated_at;  // the registry's UpdatedAt under SOFTWARE\Vantorix
};

// The summary object (members as the cloud expects them).
Json::Value BuildMachineSummary(const MachineSummarySources& sources);

// True when an OPTIONS request to the address brought back any complete
// answer, whatever its status; false for a refused address, a failed
// connection or an answer that did not come within the time-out.
bool ProbeCloudEndpoint(const std::string& url, std::chrono::milliseconds timeout);

}  // namespace Vantorix::CHE
