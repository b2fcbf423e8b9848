#pragma once
// The data folder and its sub-folders below the ProgramData known folder.

#include <filesystem>
#include <string_view>

namespace Vantorix {

// ProgramData joined with a sub-path written with '\' or '/' ("Vantorix\\config"),
// component by component; "." and ".." components are dropped. Creates nothing.
std::filesystem::path GetProgramDataPath(std::string_view sub_path);

// The service's data folder, ProgramData/Vantorix: the default log root and
// the parent of the configuration, database, interface and cache folders.
std::filesystem::path DataFolder();
// The data folder's crash-dumps folder: minidumps and the crash log.
std::filesystem::path CrashDumpFolder();

}  // namespace Vantorix
