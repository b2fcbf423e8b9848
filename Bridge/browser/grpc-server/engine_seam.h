#pragma once
// The answer the telemetry service still needs from the analysis engine
// that the engine does not give yet, as an absent engine gives it: no
// summary to push.

#include <string>

namespace vantorix::service {

// The engine's summary event payload; empty: nothing to push.
inline std::string EngineSummaryJson() { return {}; }

}  // namespace vantorix::service
