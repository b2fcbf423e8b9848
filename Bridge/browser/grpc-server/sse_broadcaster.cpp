/*
 * Turns hardware telemetry and stored alerts into JSON text and passes three alert actions on to
 * the database layer. An update starts from the view name held by the service: the view decides
 * which sensor sections are written and which process handler, if any, is called directly in this
 * process. The result then goes to the push target. Alert documents take a separate path, from a
 * database query through one conversion per alert. The class code keeps no state of its own; the
 * service, the target and the database handler hold it.
 */
#include "Bridge/browser/grpc-server/sse_broadcaster.h"

#include <chrono>
#include <exception>
#include <vector>

#include <fmt/format.h>
#include <grpcpp/grpcpp.h>

#include "Bridge/browser/grpc-server/grpc_server.h"
#include "Bridge/browser/grpc-server/http_push_target.h"
#include "Bridge/browser/grpc-server/sse_telemetry_json.h"
#include "Core/database/alert.h"
#include "Core/database/db_operations_handler.h"
#include "Core/shared-utils/json_writer.h"
#include "Core/shared-utils/logger.h"
#include "proto/hardware_service.pb.h"
#include "proto/message_json.h"
#include "proto/telemetry.pb.h"

namespace vantorix::service {
namespace {

using Vantorix::GRPC_SERVER;
using Vantorix::JsonString;
namespace db = Vantorix::Database;

// One in-process call of a process-list handler, as the gRPC forwarders make it.
template <typename Request, typename Response, typename Handler>
Response FetchProcesses(HardwareMonitorServiceImpl& service, Handler handler, std::uint32_t limit, const char* ending) {
  // The call's status is discarded, so after a failure the caller gets whatever the handler left
  // in the response, which is an empty message if it filled nothing in.
  Request request;
  request.set_limit(limit);
  Response response;
  grpc::ServerContext context;
  (void)(service.*handler)(&context, &request, &response);
  VLOG_INFO(GRPC_SERVER, "[SSE] Fetched {}{}", response.processes_size(), ending);
  return response;
}

// Appends ,"name":<json of the message> unless the conversion fails.
void AppendMessageJson(std::string& out, const char* name, const google::protobuf::Message& message) {
  // Converting into a local string first keeps out untouched on failure: neither the comma nor the
  // key is written, and the surrounding object stays well formed. The leading comma is
  // unconditional, so out must already hold a member.
  std::string json;
  if (!vantorix::MessageToJson(message, &json)) return;
  out += ",\"";
  out += name;
  out += "\":";
  out += json;
}

// A value outside the three cases is reported as a threshold alert, so a new enumerator needs its
// own case here to be told apart.
const char* AlertTypeName(db::AlertType type) {
  switch (type) {
    case db::AlertType::Anomaly:
      return "anomaly";
    case db::AlertType::Prediction:
      return "prediction";
    case db::AlertType::Degradation:
      return "degradation";
    default:
      return "threshold";
  }
}

// Every status other than the three listed reads as suppressed.
const char* StatusName(db::AlertStatus status) {
  switch (status) {
    case db::AlertStatus::Active:
      return "active";
    case db::AlertStatus::Acknowledged:
      return "acknowledged";
    case db::AlertStatus::Resolved:
      return "resolved";
    default:
      return "suppressed";
  }
}

std::string Fixed(double value) { return Vantorix::JsonNumberFixed(value, 2, "0.00"); }

// Wall-clock time rather than a steady clock, because the result becomes a stored deadline.
std::int64_t NowSeconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

}  // namespace

std::string SSEBroadcaster::BuildUpdateJson(HardwareMonitorServiceImpl& service, const TelemetrySnapshot& snapshot) {
  // The parser's result is not checked, so the dashboard is what remains if it leaves view
  // untouched.
  std::int32_t view = kViewDashboard;
  ParseActiveView(service.GetActiveViewName(), &view);
  std::string out = "{\"sensors\":" + BuildTelemetryJson(snapshot, view);
  // Only the list belonging to the current view is fetched, each with its own row limit. Views
  // without a case here, such as the dashboard, send sensors alone.
  switch (view) {
    case kViewCpu:
      AppendMessageJson(out, "cpuProcesses",
                        FetchProcesses<GetCpuProcessesRequest, GetCpuProcessesResponse>(
                            service, &HardwareMonitorServiceImpl::GetCpuProcesses, 80, " CPU processes"));
      break;
    case kViewGpu:
      AppendMessageJson(out, "gpuProcesses",
                        FetchProcesses<GetGpuProcessesRequest, GetGpuProcessesResponse>(
                            service, &HardwareMonitorServiceImpl::GetGpuProcesses, 40, " GPU processes"));
      break;
    case kViewMemory:
      AppendMessageJson(out, "memoryProcesses",
                        FetchProcesses<GetMemoryProcessesRequest, GetMemoryProcessesResponse>(
                            service, &HardwareMonitorServiceImpl::GetMemoryProcesses, 40, " Memory processes"));
      break;
    case kViewNetwork:
      AppendMessageJson(out, "networkProcesses",
                        FetchProcesses<GetNetworkProcessesRequest, GetNetworkProcessesResponse>(
                            service, &HardwareMonitorServiceImpl::GetNetworkProcesses, 10, " Network processes"));
      break;
    default:
      break;
  }
  // The process list brings its own comma, so this brace closes a valid object whether or not a
  // list was added.
  out += '}';
  return out;
}

void SSEBroadcaster::BroadcastUpdate(HttpPushTarget& target, HardwareMonitorServiceImpl& service,
                                     const TelemetrySnapshot& snapshot) {
  // Building and sending are both inside the try block, so an exception from either ends here and
  // not in the caller's loop.
  try {
    target.BroadcastTelemetry(BuildUpdateJson(service, snapshot));
  } catch (const std::exception& e) {
    VLOG_ERROR(GRPC_SERVER, "[SSE] Failed to broadcast update: {}", e.what());
  } catch (...) {
    VLOG_ERROR(GRPC_SERVER, "[SSE] Failed to broadcast update: unknown exception");
  }
}

// Zero, negative and unknown numbers all fall back to info.
const char* SSEBroadcaster::MapSeverity(int severity) {
  switch (severity) {
    case 1:
      return "warning";
    case 2:
      return "critical";
    case 3:
      return "emergency";
    default:
      return "info";
  }
}

std::string SSEBroadcaster::AlertToJson(const db::Alert& alert) {
  const char* severity = MapSeverity(static_cast<int>(alert.severity));
  std::string out = "{\"id\":" + JsonString(alert.alert_id);
  // The stored timestamp is in seconds; 5 is written as 5 and, in the second key, as 5000.
  out += fmt::format(",\"timestamp\":{},\"timestampMs\":{}", alert.timestamp, alert.timestamp * 1000);
  out += ",\"component\":" + JsonString(alert.component_type);
  out += ",\"componentId\":" + JsonString(alert.component_id);
  // The type key repeats the severity, while the kind of alert is in alertType. An anomaly of
  // severity 2 gives type critical, alertType anomaly and severity critical. These texts are fixed
  // words from the mappers above, so they are written without escaping.
  out += fmt::format(",\"type\":\"{}\",\"alertType\":\"{}\",\"severity\":\"{}\"", severity,
                     AlertTypeName(alert.alert_type), severity);
  out += ",\"message\":" + JsonString(alert.description);
  out += ",\"title\":" + JsonString(alert.title);
  out += ",\"currentValue\":" + Fixed(alert.current_value);
  out += ",\"thresholdValue\":" + Fixed(alert.threshold_value);
  out += ",\"baselineValue\":" + Fixed(alert.baseline_value);
  out += ",\"deviationSigma\":" + Fixed(alert.deviation_sigma);
  out += ",\"failureProbability\":" + Fixed(alert.failure_probability);
  out += ",\"timeToFailureHours\":" + Fixed(alert.time_to_failure_hours);
  out += ",\"confidenceScore\":" + Fixed(alert.confidence_score);
  // The optional texts lose their key when empty, so a reader must accept its absence.
  if (!alert.recommended_action.empty()) out += ",\"recommendedAction\":" + JsonString(alert.recommended_action);
  if (!alert.why_important.empty()) out += ",\"whyImportant\":" + JsonString(alert.why_important);
  if (!alert.how_to_fix.empty()) out += ",\"howToFix\":" + JsonString(alert.how_to_fix);
  // Writes a key with an array of strings, or nothing for an empty list. The key goes in unescaped
  // and must be a plain constant.
  auto links = [&out](const char* key, const std::vector<std::string>& list) {
    if (list.empty()) return;
    out += ",\"";
    out += key;
    out += "\":[";
    for (std::size_t i = 0; i < list.size(); ++i) {
      if (i > 0) out += ',';
      Vantorix::AppendJsonString(out, list[i]);
    }
    out += ']';
  };
  links("systemLinks", alert.system_links);
  links("externalLinks", alert.external_links);
  // Derived from the same field as the status text below, so the two cannot disagree.
  out += alert.status == db::AlertStatus::Acknowledged ? ",\"acknowledged\":true" : ",\"acknowledged\":false";
  out += fmt::format(",\"status\":\"{}\"}}", StatusName(alert.status));
  return out;
}

std::string SSEBroadcaster::BuildAlertsJson() {
  std::vector<db::Alert> alerts;
  const db::DbResult result = db::DbOperationsHandler::GetInstance()->QueryActiveAlerts(alerts);
  // The failure document still has an alerts array, but no count or timestamp.
  if (!result.success) return "{\"alerts\":[],\"error\":" + JsonString(result.error_message) + "}";
  std::string out = "{\"alerts\":[";
  for (std::size_t i = 0; i < alerts.size(); ++i) {
    if (i > 0) out += ',';
    out += AlertToJson(alerts[i]);
  }
  // This timestamp is in milliseconds, unlike the key of the same name inside each alert, which is
  // in seconds.
  const auto now_ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count();
  out += fmt::format("],\"count\":{},\"timestamp\":{}}}", alerts.size(), now_ms);
  return out;
}

bool SSEBroadcaster::AcknowledgeAlert(const std::string& alert_id) {
  return db::DbOperationsHandler::GetInstance()->UpdateAlertStatus(alert_id, "acknowledged").success;
}

// Removes the alert through DeleteAlert instead of giving it another status.
bool SSEBroadcaster::DismissAlert(const std::string& alert_id) {
  return db::DbOperationsHandler::GetInstance()->DeleteAlert(alert_id).success;
}

bool SSEBroadcaster::SuppressAlert(const std::string& alert_id, std::int64_t days) {
  // Checking the range before the multiplication bounds the added time to 3650 * 86400 = 315360000
  // seconds, so the sum cannot overflow.
  if (days < 1 || days > kMaxSuppressDays) return false;
  const std::int64_t until = NowSeconds() + days * 86400;
  return db::DbOperationsHandler::GetInstance()->SuppressAlert(alert_id, until).success;
}

}  // namespace vantorix::service
