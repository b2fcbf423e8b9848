/*
 * Turns a double into short log text through fmt's {:g}.
 */
#include "Core/che/che_text.h"

#include <fmt/format.h>

namespace Vantorix::CHE {

std::string StreamNumber(double value) { return fmt::format("{:g}", value); }

}  // namespace Vantorix::CHE
