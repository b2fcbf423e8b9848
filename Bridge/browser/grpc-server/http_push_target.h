#pragma once
// What the background collector pushes to the local HTTP server's event
// streams. The HTTP server implements this; until one is attached the
// collector makes no pushes.

#include <string>

namespace vantorix {
class TelemetrySnapshot;
}

namespace vantorix::service {

class HttpPushTarget {
 public:
  virtual ~HttpPushTarget() = default;
  // The telemetry event of one cycle (a copy of the cycle's snapshot).
  virtual void BroadcastUpdate(const TelemetrySnapshot& snapshot) = 0;
  // The JSON text of the active alerts; empty means nothing to send.
  virtual std::string BuildAlertsJson() = 0;
  // Sends one named event to every client of the event stream.
  virtual void BroadcastEvent(const std::string& name, const std::string& json) = 0;
};

}  // namespace vantorix::service
