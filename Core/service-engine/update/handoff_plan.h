#pragma once
// The binary update plan ("VXUP", format 1) that the service hands to the
// updater program, and where a manifest's install target lands.
//
// Integers are unsigned 32-bit little-endian; a string is its byte length
// (uint32) and the bytes; a list is a count (uint32) and that many strings.
// Header: "VXUP", 1, the updates folder three times, the entry count. Entry:
// component (uint32), unzip (byte, 1 for "unzip-replace"), package path,
// target path, SHA-256 (64 lower-case hexadecimal digits), version, stop
// services, start services, processes to end. The updater program reads it
// with ParseBinaryPlan, so both sides share one definition.
//
// Pure; any thread.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace Vantorix {

struct BinaryPlanEntry {
  std::uint32_t component = 0;
  bool unzip = false;
  std::string package;
  std::string target;
  std::string sha256_hex;
  std::string version;
  std::vector<std::string> stop_services;
  std::vector<std::string> start_services;
  std::vector<std::string> kill_processes;
};

struct BinaryPlan {
  std::string updates_folder;
  std::vector<BinaryPlanEntry> entries;
};

void AppendUint32(std::string& out, std::uint32_t value);
void AppendByte(std::string& out, std::uint8_t value);
void AppendLengthPrefixed(std::string& out, std::string_view bytes);
void AddIfAbsent(std::vector<std::string>& list, const std::string& name);

std::string SerializeBinaryPlan(const BinaryPlan& plan);
// Empty for bytes that are not one complete plan of format 1 (trailing bytes,
// a length past the end, more than max_entries entries).
std::optional<BinaryPlan> ParseBinaryPlan(std::string_view bytes, std::size_t max_entries = 64);

// The install target's place: a name of the install table (a Windows file
// name, with or without folders before it) maps to its Linux file; any other
// relative target ('\' read as '/') is joined to the installation folder; an
// absolute one is taken as it is. Empty unless the result lies strictly
// inside the installation folder, compared component by component after
// "." and ".." are resolved lexically.
std::optional<std::filesystem::path> ResolveInstallTarget(const std::string& target,
                                                          const std::filesystem::path& install_dir);
// The one target check of every road (in process, the hand-off, the updater
// program before it writes): ResolveInstallTarget, then both paths with
// their links resolved (weakly canonical) must still lie one inside the
// other; the resolved target, or empty. A path whose links cannot be
// resolved is refused.
std::optional<std::filesystem::path> CheckInstallTarget(const std::string& target,
                                                        const std::filesystem::path& install_dir);
// Component by component, after "." and ".." are resolved lexically: at
// least one component below the folder.
bool LiesStrictlyInside(const std::filesystem::path& path, const std::filesystem::path& folder);

}  // namespace Vantorix
