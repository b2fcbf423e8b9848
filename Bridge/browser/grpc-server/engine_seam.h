#pragma once
// The answers the telemetry service still needs from the analysis engine
// that the engine does not give yet. Each answers as an absent engine does:
// no summary to push, a feed that keeps nothing.

#include <string>

namespace vantorix {
class TelemetrySnapshot;
}

namespace vantorix::service {

// The engine's summary event payload; empty: nothing to push.
inline std::string EngineSummaryJson() { return {}; }

// The engine feed: without an engine the snapshot has nowhere to go.
inline void FeedEngine(const TelemetrySnapshot&) {}

}  // namespace vantorix::service
