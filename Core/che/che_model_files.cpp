/*
 * Tries to load a model from a list of folders, newest location first, and moves a model found in
 * an older one forward by copying it. The folder functions form the candidate paths, giving an
 * empty path where no base folder is known, and LoadModelWithMigration walks them in a fixed order
 * until the caller's load function accepts a file. A copy is made only after a successful load, so
 * a file that load rejects does not replace the one in the model folder.
 */
#include "Core/che/che_model_files.h"

#include <cstdint>
#include <optional>
#include <system_error>

#include "Core/che/save_facade.h"
#include "Core/shared-utils/logger.h"
#include "Core/shared-utils/program_data.h"
#include "Platform/atomic_file.h"
#include "Platform/executable_trust.h"
#include "Platform/paths.h"
#include "Platform/safe_file.h"

namespace Vantorix::CHE {
namespace {

constexpr std::uint64_t kMaxModelBytes = 256ULL << 20;  // far above any model the engine writes

// A missing file, a folder or a failed lookup all give false, because the error_code overload does
// not throw.
bool Exists(const std::filesystem::path& path) {
  std::error_code error;
  return !path.empty() && std::filesystem::is_regular_file(path, error);
}

// An exception from load counts as a plain refusal, so the search goes on to the next location.
bool TryLoad(const std::filesystem::path& path, const std::function<bool(const std::string&)>& load) {
  try {
    return load(path.string());
  } catch (const std::exception& e) {
    VLOG_WARN(CHE_ENGINE, "[CHE] Model load from {} failed: {}", path.string(), e.what());
    return false;
  } catch (...) {
    return false;
  }
}

// Copies a legacy model over the model folder's file, 0600.
void Migrate(const std::filesystem::path& from, const std::filesystem::path& to) {
  // The whole content is read before anything is written, so a failed read leaves the target as it
  // was.
  const std::optional<std::string> content = vantorix::platform::ReadRegularFileText(from, kMaxModelBytes);
  if (!content) {
    VLOG_WARN(CHE_ENGINE, "[CHE] Model migration: cannot read {}", from.string());
    return;
  }
  std::string error;
  if (!EnsurePrivateFolder(to.parent_path()) ||
      !vantorix::platform::WriteFileAtomically(to, *content, &error, kModelFileMode)) {
    VLOG_WARN(CHE_ENGINE, "[CHE] Model migration: cannot write {}: {}", to.string(), error);
    return;
  }
  // An older file of that name may have had a wider mode.
  std::error_code ignored;
  // A failure here is ignored: the content has already been written and the copy stays.
  std::filesystem::permissions(to, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write,
                               std::filesystem::perm_options::replace, ignored);
}

}  // namespace

std::filesystem::path GetExecutableDirectory() {
  const std::filesystem::path exe = vantorix::platform::ExecutablePath();
  return exe.empty() ? std::filesystem::path() : exe.parent_path();
}

std::filesystem::path GetLegacyProgramDataDatabaseDirectory() {
  // Tested first so that no path is built on an empty base.
  if (vantorix::platform::ProgramDataFolder().empty()) return {};
  return GetProgramDataPath("Vantorix\\database");
}

std::filesystem::path GetLegacyExeDatabaseDirectory() {
  const std::filesystem::path folder = GetExecutableDirectory();
  // Appending to an empty path would give the relative path "database".
  return folder.empty() ? std::filesystem::path() : folder / "database";
}

bool EnsurePrivateFolder(const std::filesystem::path& folder) {
  if (folder.empty()) return false;
  std::error_code error;
  std::filesystem::create_directories(folder, error);
  // Decides the outcome in place of the error from create_directories, which this call overwrites.
  // False is also returned below when the mode cannot be set.
  if (!std::filesystem::is_directory(folder, error)) return false;
  std::filesystem::permissions(folder, std::filesystem::perms::owner_all, std::filesystem::perm_options::replace,
                               error);
  return !error;
}

ModelFolders DefaultModelFolders() {
  ModelFolders folders;
  folders.che_ai = GetCheAiDirectory();
  EnsurePrivateFolder(folders.che_ai);
  folders.legacy_program_data = GetLegacyProgramDataDatabaseDirectory();
  folders.legacy_exe = GetLegacyExeDatabaseDirectory();
  return folders;
}

ModelSource LoadModelWithMigration(const ModelFolders& folders, const std::string& file_name,
                                   const std::function<bool(const std::string&)>& load, const ModelMessages& messages) {
  const std::filesystem::path target = folders.che_ai / file_name;
  // There is no existence test here, so load is also called for a missing file and must answer
  // with false or an exception.
  if (!folders.che_ai.empty() && TryLoad(target, load)) {
    VLOG_DEBUG(CHE_ENGINE, "{}", messages.che_ai);
    return ModelSource::CheAi;
  }
  if (!folders.legacy_program_data.empty()) {
    const std::filesystem::path legacy = folders.legacy_program_data / file_name;
    if (Exists(legacy) && TryLoad(legacy, load)) {
      VLOG_DEBUG(CHE_ENGINE, "{}", messages.legacy_program_data);
      // The older folder is still the reported source, even when the copy succeeds.
      if (!folders.che_ai.empty()) Migrate(legacy, target);
      return ModelSource::LegacyProgramData;
    }
  }
  if (!folders.legacy_exe.empty()) {
    const std::filesystem::path legacy = folders.legacy_exe / file_name;
    if (Exists(legacy)) {
      if (!vantorix::platform::IsTrustedDataFile(legacy)) {
        VLOG_WARN(CHE_ENGINE, "[CHE] Ignoring {}: it or its folder may be changed by other users", legacy.string());
      } else if (TryLoad(legacy, load)) {
        VLOG_DEBUG(CHE_ENGINE, "{}", messages.legacy_exe);
        if (!folders.che_ai.empty()) Migrate(legacy, target);
        return ModelSource::LegacyExe;
      }
    }
  }
  VLOG_DEBUG(CHE_ENGINE, "{}", messages.none);
  return ModelSource::None;
}

}  // namespace Vantorix::CHE
