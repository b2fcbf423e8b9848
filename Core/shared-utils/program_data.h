#pragma once
// The data folder and its sub-folders below the ProgramData known folder.

#include <filesystem>
#include <string_view>

namespace Vantorix {

// ProgramData joined with a sub-path written with '\' or '/' ("Vantorix\\config"),
// component by component; "." and ".." components are dropped. Creates nothing.
std::filesystem::path GetProgramDataPath(std::string_view sub_path);

}  // namespace Vantorix
