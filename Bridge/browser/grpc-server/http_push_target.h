#pragma once
// What the background collector pushes to the local HTTP server's event
// streams. The HTTP server implements this; until one is attached the
// collector makes no pushes. The collector builds the texts itself (the
// telemetry document needs its active view and process lists).

#include <string>

namespace vantorix::service {

class HttpPushTarget {
 public:
  virtual ~HttpPushTarget() = default;
  // One cycle's telemetry document, for every telemetry client; kept for the
  // clients that join later.
  virtual void BroadcastTelemetry(const std::string& json) = 0;
  // One named event ("alerts", "che-summary") for every event client.
  virtual void BroadcastEvent(const std::string& name, const std::string& json) = 0;
};

}  // namespace vantorix::service
