#pragma once
// What the background collector sends to the HTTP server's event streams:
// the telemetry document of the active view with its process list, and the
// alert list; and the three actions on one alert. Static operations only.

#include <cstdint>
#include <optional>
#include <string>

namespace Vantorix::Database {
struct Alert;
}

namespace vantorix {
class TelemetrySnapshot;
}

namespace vantorix::service {

class HardwareMonitorServiceImpl;
class HttpPushTarget;

class SSEBroadcaster {
 public:
  // Builds the document of the service's active view and hands it to the
  // target's telemetry channel. Never throws: a failure is logged and that
  // cycle's document dropped.
  static void BroadcastUpdate(HttpPushTarget& target, HardwareMonitorServiceImpl& service,
                              const TelemetrySnapshot& snapshot);
  // The envelope without sending it: "sensors" and the view's process list.
  static std::string BuildUpdateJson(HardwareMonitorServiceImpl& service, const TelemetrySnapshot& snapshot);

  // The open alerts (active and acknowledged, newest first, at most 100):
  // {"alerts":[...],"count":N,"timestamp":ms}, or {"alerts":[],"error":"..."}.
  static std::string BuildAlertsJson();
  static std::string AlertToJson(const Vantorix::Database::Alert& alert);
  static const char* MapSeverity(int severity);

  static bool AcknowledgeAlert(const std::string& alert_id);
  static bool DismissAlert(const std::string& alert_id);
  // days: 1 to 3650; any other count is refused (false, nothing stored).
  static bool SuppressAlert(const std::string& alert_id, std::int64_t days);
  static constexpr std::int64_t kMaxSuppressDays = 3650;
};

}  // namespace vantorix::service
