/*
 * Derives folder paths from the platform's ProgramData folder; CrashDumpFolder builds on
 * DataFolder, so changing the folder name there moves the crash dumps too.
 */
#include "Core/shared-utils/program_data.h"

#include "Core/shared-utils/product_names.h"
#include "Platform/paths.h"

namespace Vantorix {

std::filesystem::path GetProgramDataPath(std::string_view sub_path) {
  return vantorix::platform::JoinSubPath(vantorix::platform::ProgramDataFolder(), sub_path);
}

std::filesystem::path DataFolder() { return vantorix::platform::ProgramDataFolder() / kProductName; }

std::filesystem::path CrashDumpFolder() { return DataFolder() / "crash-dumps"; }

}  // namespace Vantorix
