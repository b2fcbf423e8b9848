#pragma once
// The folders the component updater works in.
//
// Executable folder: the running program's folder (the process's current
// folder when its path cannot be read). Installation folder: its parent, the
// folder above bin/. Data folder: the service's one data root
// (ProgramData/Vantorix, Core/shared-utils/program_data.h). Updates folder:
// the data folder's "updates", with the download cache in its "cache".
//
// Thread safety: no state; every function may be called from any thread.

#include <filesystem>

namespace Vantorix {

std::filesystem::path ExecutableDir();
std::filesystem::path InstallDir();
std::filesystem::path DataDir();
std::filesystem::path UpdatesFolder();
std::filesystem::path UpdateCacheDir();

// Creates parent/<16 lower-case hexadecimal digits> (mode 0700, the parents
// as needed) with a name no other folder has; throws std::runtime_error
// "Failed to allocate unique temporary directory" when 64 random names are
// all taken, and std::filesystem::filesystem_error when the folder cannot be
// made for another reason.
std::filesystem::path UniqueTempDir(const std::filesystem::path& parent);

}  // namespace Vantorix
