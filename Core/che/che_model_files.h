#pragma once
// Where the engine's model files live and how an older location's file is
// taken over: a model is loaded from the model folder (che_ai in the data
// folder) and, failing that, from the older folders it was once kept in; a
// file that loads from an older folder is copied into the model folder so the
// next start finds it there.
//
// The older folders are the data folder's database folder and the database
// folder beside the executable. A folder that cannot be formed is skipped,
// never read relative to the working directory; the one beside the executable
// is used only when its file and folder are trusted (root- or self-owned, not
// writable by group or others), since a model file is parsed as it is. The
// model folder is created 0700 and its files are written 0600.
//
// Thread-safe; never throws.

#include <filesystem>
#include <functional>
#include <string>

namespace Vantorix::CHE {

// The mode of every model file the engine writes.
inline constexpr unsigned kModelFileMode = 0600;

// The running executable's folder; empty when it cannot be read.
std::filesystem::path GetExecutableDirectory();
// The data folder's database folder (that of vantorix.db).
std::filesystem::path GetLegacyProgramDataDatabaseDirectory();
// The database folder beside the executable; empty without an executable folder.
std::filesystem::path GetLegacyExeDatabaseDirectory();

struct ModelFolders {
  std::filesystem::path che_ai;
  std::filesystem::path legacy_program_data;  // empty: skipped
  std::filesystem::path legacy_exe;           // empty: skipped
};

// The model folder (created 0700 if missing; an existing one is set to 0700)
// and the two older folders.
ModelFolders DefaultModelFolders();
// Creates the folder and its parents and limits it to its owner; false when
// it cannot be created.
bool EnsurePrivateFolder(const std::filesystem::path& folder);

enum class ModelSource { None, CheAi, LegacyProgramData, LegacyExe };

// The log lines of one model's load.
struct ModelMessages {
  const char* che_ai;
  const char* legacy_program_data;
  const char* legacy_exe;
  const char* none;
};

// Loads file_name with load (given the path as text) from the model folder,
// else from the older folders in order, copying a file that loads from one
// of them over the model folder's (a failed copy is logged and ignored; the
// older file stays). A file that exists but does not load is not copied, and
// the next location is tried.
ModelSource LoadModelWithMigration(const ModelFolders& folders, const std::string& file_name,
                                   const std::function<bool(const std::string&)>& load, const ModelMessages& messages);

}  // namespace Vantorix::CHE
