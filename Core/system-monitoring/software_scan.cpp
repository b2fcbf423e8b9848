// The installed-software scan: the package database's programs, read the way
// the registry's Uninstall entries are read, sorted, de-duplicated and filtered.

#include <algorithm>
#include <exception>

#include "Core/shared-utils/logger.h"
#include "Core/system-monitoring/software_monitor.h"
#include "Platform/ascii_text.h"
#include "Platform/installed_software.h"
#include "Platform/utf8.h"

namespace Vantorix::SystemMonitoring {
namespace {

using vantorix::platform::Contains;

// Text values longer than the reader's 1024-byte buffer read as empty.
constexpr std::size_t kMaxTextBytes = 1023;

std::string ReadText(const std::string& value) {
  // The raw length is tested before the cut at the first NUL: 1023 bytes are kept, 1024 give an
  // empty text even if a NUL comes early. Without a NUL, find returns npos and substr takes the
  // whole value.
  if (value.size() > kMaxTextBytes) return {};
  return vantorix::platform::SanitizeUtf8(value.substr(0, value.find('\0')));
}

// An empty name drops the entry.
SoftwareInfo ReadSoftwareInfo(const vantorix::platform::InstalledProgram& program) {
  SoftwareInfo info;
  info.name = ReadText(program.display_name);
  // The key name stands in when the display name is empty or was too long to read.
  if (info.name.empty()) info.name = ReadText(program.key_name);
  // The cleared name makes ScanInstalled drop the entry, so the remaining fields need not be read.
  if (info.name.starts_with("KB") || info.name.starts_with("Update for")) {
    info.name.clear();
    return info;
  }
  info.version = ReadText(program.display_version);
  info.publisher = ReadText(program.publisher);
  info.install_location = ReadText(program.install_location);
  // A 32-bit kilobyte count, as the registry value holds it.
  const auto kib = static_cast<std::uint32_t>(std::clamp<std::int64_t>(program.estimated_size_kib, 0, UINT32_MAX));
  // Widened to 64 bits before multiplying, since a large 32-bit kilobyte count times 1024 would
  // overflow 32 bits. Negative sizes were clamped to 0 above.
  info.size_bytes = static_cast<std::int64_t>(kib) * 1024;
  return info;
}

}  // namespace

// The first matching rule decides, so their order matters. Update-like names are dropped for every
// publisher; the later rules concern a single publisher, matched exactly.
bool SoftwareMonitor::ShouldIncludeSoftware(const SoftwareInfo& entry) {
  const std::string& name = entry.name;
  if (name.starts_with("KB")) return false;
  if (name.starts_with("Update for")) return false;
  if (Contains(name, "Security Update")) return false;
  if (Contains(name, "Hotfix")) return false;
  if (entry.publisher != "Microsoft Corporation") return true;
  // Tested before the "Windows" prefix: from this publisher, "Windows SQL Tool" is kept while
  // "Windows Tool" is dropped.
  if (Contains(name, "Visual") || Contains(name, "Office") || Contains(name, ".NET") || Contains(name, "SQL")) {
    return true;
  }
  if (name.starts_with("Windows")) return false;
  return true;
}

// Turns an unreadable database into an empty list; callers that must tell the two apart use
// ScanInstalled.
std::vector<SoftwareInfo> SoftwareMonitor::ScanRegistry() {
  return ScanInstalled().value_or(std::vector<SoftwareInfo>{});
}

std::optional<std::vector<SoftwareInfo>> SoftwareMonitor::ScanInstalled() {
  std::vector<SoftwareInfo> entries;
  try {
    const auto list = vantorix::platform::ListInstalledSoftware();
    // Kept distinct from an empty list, so that CheckForChanges does not infer uninstalls from a
    // failed read.
    if (!list.readable) return std::nullopt;
    if (list.malformed_entries > 0) {
      VLOG_WARN(SENSORS, "[SOFTWARE_MONITOR] Skipped {} malformed entries of the package database",
                list.malformed_entries);
    }
    for (const auto& program : list.programs) {
      SoftwareInfo info = ReadSoftwareInfo(program);
      if (!info.name.empty()) entries.push_back(std::move(info));
    }
    // Brings equal name and version pairs together, as std::unique removes only neighbours.
    // Versions compare as text, so "10.0" sorts before "9.0"; when a name has several versions,
    // DetectChanges uses the last.
    std::sort(entries.begin(), entries.end(), [](const SoftwareInfo& a, const SoftwareInfo& b) {
      return a.name != b.name ? a.name < b.name : a.version < b.version;
    });
    // Only exact pairs are merged; the same name with two versions stays as two entries.
    entries.erase(std::unique(entries.begin(), entries.end(),
                              [](const SoftwareInfo& a, const SoftwareInfo& b) {
                                return a.name == b.name && a.version == b.version;
                              }),
                  entries.end());
    std::erase_if(entries, [](const SoftwareInfo& e) { return !ShouldIncludeSoftware(e); });
  } catch (const std::exception& e) {
    VLOG_ERROR(SENSORS, "[SOFTWARE_MONITOR] ERROR in ScanRegistry(): {}", e.what());
  } catch (...) {
    VLOG_ERROR(SENSORS, "[SOFTWARE_MONITOR] UNKNOWN ERROR in ScanRegistry()");
  }
  return entries;
}

}  // namespace Vantorix::SystemMonitoring
