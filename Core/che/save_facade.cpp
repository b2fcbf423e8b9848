/*
 * Builds the default path that SaveFacade::ModelFolder returns unless overridden.
 */
#include "Core/che/save_facade.h"

#include "Core/shared-utils/program_data.h"

namespace Vantorix::CHE {

std::filesystem::path GetCheAiDirectory() { return GetProgramDataPath("Vantorix\\che_ai"); }

}  // namespace Vantorix::CHE
