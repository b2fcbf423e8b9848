#pragma once
// The telemetry object of the server-sent telemetry event: the snapshot's
// sections that the active view shows, written by hand, key by key, without
// whitespace. Texts and map keys go through the one JSON escaper; numbers are
// C-locale "%g" with 6 significant digits, a non-finite one written as 0.

#include <cstdint>
#include <string>

namespace vantorix {
class TelemetrySnapshot;
}

namespace vantorix::service {

// view: an ActiveView value (grpc_server.h); any other value writes {}.
std::string BuildTelemetryJson(const TelemetrySnapshot& snapshot, std::int32_t view);

}  // namespace vantorix::service
