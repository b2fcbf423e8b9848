/*
 * Derives the updater's folders from the running program's path and the program data folder, and
 * creates uniquely named temporary folders. Nothing is cached: each call works its path out again.
 */
#include "Core/service-engine/update/update_folders.h"

#include <cerrno>
#include <stdexcept>
#include <system_error>

#include "Core/shared-utils/program_data.h"
#include "Platform/new_file.h"
#include "Platform/paths.h"
#include "Platform/random_id.h"

namespace Vantorix {
namespace {

constexpr int kTempNameAttempts = 64;
constexpr std::size_t kTempNameDigits = 16;

}  // namespace

std::filesystem::path ExecutableDir() {
  const std::filesystem::path executable = vantorix::platform::ExecutablePath();
  if (!executable.empty() && executable.has_parent_path()) return executable.parent_path();
  std::error_code error;
  return std::filesystem::current_path(error);
}

std::filesystem::path InstallDir() {
  const std::filesystem::path executable_dir = ExecutableDir();
  const std::filesystem::path parent = executable_dir.parent_path();
  // A program in /opt/app/bin gives /opt/app. The root folder is its own parent, so there the
  // executable folder itself is returned.
  return parent.empty() || parent == executable_dir ? executable_dir : parent;
}

std::filesystem::path DataDir() { return DataFolder(); }

std::filesystem::path UpdatesFolder() { return GetProgramDataPath("Vantorix\\updates"); }

std::filesystem::path UpdateCacheDir() { return UpdatesFolder() / "cache"; }

std::filesystem::path UniqueTempDir(const std::filesystem::path& parent) {
  std::filesystem::create_directories(parent);
  for (int attempt = 0; attempt < kTempNameAttempts; ++attempt) {
    const std::string id = vantorix::platform::RandomHexId();
    // A shorter identifier would give a shorter name, so it is skipped, at the cost of one
    // attempt.
    if (id.size() < kTempNameDigits) continue;
    const std::filesystem::path candidate = parent / id.substr(0, kTempNameDigits);
    // The creation itself decides: no window between an existence test and it.
    int error = 0;
    if (vantorix::platform::CreatePrivateFolder(candidate, &error)) return candidate;
    // Only a taken name is worth another try. Other errors, such as a full disk, would recur and
    // end up misreported as a shortage of names.
    if (error != EEXIST) {
      throw std::filesystem::filesystem_error("Failed to create temporary directory", candidate,
                                              std::error_code(error, std::generic_category()));
    }
  }
  throw std::runtime_error("Failed to allocate unique temporary directory");
}

}  // namespace Vantorix
