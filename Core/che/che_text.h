#pragma once
// Numbers in the engine's log lines and explanations, written as "%g" writes
// them (6 significant digits: 0.5, 95, 1e+06), in the C locale whatever the
// process's locale is.

#include <string>

namespace Vantorix::CHE {

std::string StreamNumber(double value);

}  // namespace Vantorix::CHE
