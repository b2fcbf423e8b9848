#pragma once
// The few answers the telemetry service needs from the analysis engine. Each
// answers as a disabled or absent engine does: no decision pipeline, no
// summary to push, a feed that keeps nothing.

#include <string>

namespace vantorix {
class TelemetrySnapshot;
}

namespace vantorix::service {

struct CHEEngine {
  // The decision records of the engine are served only while its decision
  // pipeline runs; without an engine it never does.
  static bool IsDecisionPipelineEnabled() { return false; }
};

// The engine's summary event payload; empty: nothing to push.
inline std::string EngineSummaryJson() { return {}; }

// The engine feed: without an engine the snapshot has nowhere to go.
inline void FeedEngine(const TelemetrySnapshot&) {}

}  // namespace vantorix::service
