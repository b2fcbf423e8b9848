#pragma once
// Rows of a telemetry batch that name a thing rather than measure it (a
// process's pid). The engine counts them in the machine's record but neither
// learns nor judges them, and a batch never ends on one.

#include <string_view>

namespace Vantorix::CHE {

inline bool IsIdentifierMetric(std::string_view metric_name) { return metric_name == "pid"; }

}  // namespace Vantorix::CHE
