/*
 * Finds the file that stands for a Windows name and returns a version text for it. The name is
 * first mapped to a path under the installation; own programs are answered at once, and other
 * files are located and passed to a package look-up that remembers its results.
 */
#include "Bridge/browser/http-server/file_version.h"

#include <map>
#include <mutex>
#include <optional>
#include <utility>

#include "Core/service-engine/update/install_names.h"
#include "Core/service-engine/update/update_manager.h"
#include "Platform/ascii_text.h"
#include "Platform/current_process.h"
#include "Platform/dpkg_database.h"

#ifndef VANTORIX_VERSION
// Used when the build defines no version.
#define VANTORIX_VERSION "0.0.0.0"
#endif

namespace vantorix::service {
namespace {

using platform::ToLowerAscii;

namespace fs = std::filesystem;

// The product's own programs; the rest of the table is third-party files.
constexpr const char* kOwnPrograms[] = {"Vantorix.exe", "VantorixService.exe", "VantorixLHMService.exe",
                                        "VantorixUpdater.exe"};

bool IsOwnProgram(std::string_view name) {
  const std::string wanted = ToLowerAscii(std::string(name));
  for (const char* own : kOwnPrograms) {
    if (ToLowerAscii(own) == wanted) return true;
  }
  return false;
}

// The lock is released during the package search, so two threads may both search for a new file;
// each then stores its result.
std::string PackageVersion(const fs::path& file) {
  static std::mutex mutex;
  static std::map<std::string, std::pair<fs::file_time_type, std::string>> known;
  std::error_code error;
  const fs::file_time_type modified = fs::last_write_time(file, error);
  if (error) return {};
  {
    std::lock_guard lock(mutex);
    // A changed modification time makes the entry stale, and the assignment below replaces it.
    if (const auto it = known.find(file.string()); it != known.end() && it->second.first == modified) {
      return it->second.second;
    }
  }
  const std::optional<platform::DpkgPackage> package = platform::FindOwningPackage(file.string());
  // A file without an owning package is remembered too, with an empty version.
  std::string version = package ? package->version : std::string();
  std::lock_guard lock(mutex);
  known[file.string()] = {modified, version};
  return version;
}

}  // namespace

std::string GetFileVersionString(const fs::path& install_dir, std::string_view windows_name) {
  const std::optional<fs::path> relative = Vantorix::InstalledRelativePath(windows_name);
  if (!relative) return {};
  const fs::path installed = install_dir / *relative;
  if (IsOwnProgram(windows_name)) return fs::exists(installed) ? std::string(VANTORIX_VERSION) : std::string();

  fs::path used;
  if (fs::exists(installed)) {
    used = installed;
  } else if (relative->filename() == "smartctl") {
    // The first path that exists wins; if neither does, used stays empty and so does the answer.
    for (const char* candidate : {"/usr/sbin/smartctl", "/usr/bin/smartctl"}) {
      if (fs::exists(candidate)) {
        used = candidate;
        break;
      }
    }
  } else {
    used = platform::LoadedLibraryPath(relative->filename().string());
  }
  return used.empty() ? std::string() : PackageVersion(used);
}

}  // namespace vantorix::service
