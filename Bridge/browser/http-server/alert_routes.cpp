// The alert list, the actions on one alert, the user's verdict on an anomaly,
// the resolve answer, and the engine's potential anomalies and anomaly history.

#include <cctype>
#include <cstdint>
#include <exception>
#include <string>
#include <string_view>

#include "Bridge/browser/grpc-server/sse_broadcaster.h"
#include "Bridge/browser/http-server/http_server.h"
#include "Bridge/browser/http-server/http_text.h"
#include "Core/che/anomaly_list_json.h"
#include "Core/che/che_engine.h"
#include "Core/database/db_operations_handler.h"
#include "Core/shared-utils/config_manager.h"
#include "Core/shared-utils/logger.h"

namespace vantorix::service {
namespace {

// HandleApiAlertAction cuts this many characters off the path without comparing them, so only
// paths that begin with this prefix may be routed to it.
constexpr std::string_view kAlertsPrefix = "/api/alerts/";
constexpr std::int32_t kDefaultSuppressDays = 7;

// Compares the range directly, so a negative char is allowed and the locale plays no part, unlike
// std::isdigit.
bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// The suppression length of a body: its "days" member read as a leading
// whole number; else the first run of digits after a quoted "days" (no
// sign); else 7. Never an error.
std::int32_t ReadSuppressDays(const std::string& body) {
  const std::string value = ExtractJsonField(body, "days");
  // A non-empty member settles the matter: when it does not parse the answer is 7, and the scan
  // below is not tried. The range is left to the caller.
  if (!value.empty()) return Vantorix::ParseInt32(value).value_or(kDefaultSuppressDays);
  // The quoted name alone takes six characters, so a body this short cannot hold it.
  if (body.size() <= 5) return kDefaultSuppressDays;
  const std::size_t at = body.find("\"days\"");
  if (at == std::string::npos) return kDefaultSuppressDays;
  // Starts at the name itself, which has no digits, and skips whatever is not one: from "days":
  // x14y the scan takes 14, and a minus sign is passed over.
  std::size_t start = at;
  while (start < body.size() && !IsDigit(body[start])) ++start;
  if (start == body.size()) return kDefaultSuppressDays;
  std::size_t end = start;
  while (end < body.size() && IsDigit(body[end])) ++end;
  return Vantorix::ParseInt32(std::string_view(body).substr(start, end - start)).value_or(kDefaultSuppressDays);
}

}  // namespace

void HttpServer::HandleApiAlerts(HttpExchange& exchange) {
  std::string text;
  try {
    text = SSEBroadcaster::BuildAlertsJson();
  } catch (const std::exception& e) {
    SendResponse(exchange, 500, "application/json", JsonErrorBody(e.what()));
    return;
  }
  // An empty list has to arrive as some JSON text, because an empty string is answered as a
  // failure.
  if (text.empty()) {
    SendResponse(exchange, 500, "application/json", R"({"error":"Failed to get alerts data"})");
    return;
  }
  // Sent outside the try, so an exception from sending is not caught here and answered a second
  // time.
  SendResponse(exchange, 200, "application/json", text);
}

void HttpServer::HandleApiAlertAction(HttpExchange& exchange) {
  bool done = false;
  try {
    // A view into the request's path, which must stay unchanged while action is in use. For
    // /api/alerts/42/dismiss it holds 42/dismiss.
    const std::string_view rest = std::string_view(exchange.request.path).substr(kAlertsPrefix.size());
    const std::size_t slash = rest.find('/');
    if (slash == std::string_view::npos) {
      SendResponse(exchange, 400, "application/json", R"({"error":"Missing action"})");
      return;
    }
    // The first slash divides the two: 42/dismiss gives id 42 and action dismiss, while
    // 42/dismiss/x gives the action dismiss/x, which is refused below.
    const std::string id(rest.substr(0, slash));
    const std::string_view action = rest.substr(slash + 1);
    // Checked before the database is asked, so an unknown action gets 400 whether or not the alert
    // exists. It also lets the last else further down stand for suppress alone.
    if (action != "acknowledge" && action != "dismiss" && action != "suppress") {
      SendResponse(exchange, 400, "application/json", R"({"error":"Unknown action"})");
      return;
    }
    std::int32_t days = kDefaultSuppressDays;
    if (action == "suppress") {
      days = ReadSuppressDays(exchange.request.body);
      // The default of 7 passes, 0 is refused. The message spells out the upper limit, so it has
      // to change together with kMaxSuppressDays.
      if (days < 1 || days > SSEBroadcaster::kMaxSuppressDays) {
        SendResponse(exchange, 400, "application/json", R"({"error":"Days must be between 1 and 3650"})");
        return;
      }
    }
    // An action on no alert changes nothing: the caller is told so.
    Vantorix::Database::DbRows rows;
    // The id is bound to the placeholder and never becomes part of the SQL text. One row is
    // enough, as only existence matters.
    const auto found = Vantorix::Database::DbOperationsHandler::GetInstance()->QueryRowsBound(
        "SELECT 1 FROM alerts WHERE alert_id = ? LIMIT 1", {id}, rows);
    // Only a query that succeeded and found nothing means 404. If the query itself failed, the
    // action is still tried and its own result decides the answer.
    if (found.success && rows.empty()) {
      SendResponse(exchange, 404, "application/json", R"({"error":"Alert not found"})");
      return;
    }
    if (action == "acknowledge") {
      done = SSEBroadcaster::AcknowledgeAlert(id);
    } else if (action == "dismiss") {
      done = SSEBroadcaster::DismissAlert(id);
    } else {
      done = SSEBroadcaster::SuppressAlert(id, days);
    }
  } catch (const std::exception& e) {
    SendResponse(exchange, 500, "application/json", JsonErrorBody(e.what()));
    return;
  }
  // Exceptions have already been answered above, so false here means that the action itself
  // reported failure.
  if (done) {
    SendResponse(exchange, 200, "application/json", R"({"success":true})");
  } else {
    SendResponse(exchange, 500, "application/json", R"({"error":"Failed to update alert"})");
  }
}

void HttpServer::HandleApiCheAnomalyFeedback(HttpExchange& exchange) {
  std::string anomaly_id;
  std::string feedback;
  try {
    anomaly_id = ExtractJsonField(exchange.request.body, "anomalyId");
    feedback = ExtractJsonField(exchange.request.body, "feedback");
  } catch (const std::exception& e) {
    SendResponse(exchange, 500, "application/json", JsonErrorBody(e.what()));
    return;
  }
  // Any non-empty feedback passes: "correct" and an unfamiliar word alike are handed on as false.
  if (anomaly_id.empty() || feedback.empty()) {
    SendResponse(exchange, 400, "application/json", R"({"error":"Missing anomalyId or feedback"})");
    return;
  }
  try {
    // Only the exact verdict "incorrect" marks the detection as wrong.
    Vantorix::CHE::CHEEngine::GetInstance().SubmitAnomalyFeedback(anomaly_id, feedback == "incorrect");
  } catch (const std::exception& e) {
    // The verdict was not kept: the caller is told so rather than "accepted".
    VLOG_WARN(Vantorix::SERVICE_MAIN, "[CHE] Feedback submission failed: {}", e.what());
    SendResponse(exchange, 500, "application/json", JsonErrorBody(e.what()));
    return;
  }
  SendResponse(exchange, 200, "application/json", R"({"status":"accepted"})");
}

void HttpServer::HandleApiCheResolveAnomaly(HttpExchange& exchange) {
  bool complete = false;
  try {
    const std::string& body = exchange.request.body;
    // Both members are only tested for being non-empty and then dropped. The id is not looked up,
    // so one that matches no anomaly gets the same success answer.
    complete = !ExtractJsonField(body, "anomalyId").empty() && !ExtractJsonField(body, "resolution").empty();
  } catch (const std::exception& e) {
    SendResponse(exchange, 500, "application/json", JsonErrorBody(e.what()));
    return;
  }
  if (!complete) {
    SendResponse(exchange, 400, "application/json", R"({"error":"Missing anomalyId or resolution"})");
    return;
  }
  // Acknowledged only: nothing keeps resolutions.
  SendResponse(exchange, 200, "application/json", R"({"status":"success","message":"Anomaly marked as resolved"})");
}

void HttpServer::HandleApiCheAnomalyHistory(HttpExchange& exchange) {
  std::string text;
  try {
    // Fetching and rendering share the try, so a throw from either becomes a 500 with its message.
    text = Vantorix::CHE::AnomalyHistoryJson(Vantorix::CHE::CHEEngine::GetInstance().GetAnomalyHistory());
  } catch (const std::exception& e) {
    SendResponse(exchange, 500, "application/json", JsonErrorBody(e.what()));
    return;
  }
  SendResponse(exchange, 200, "application/json", text);
}

void HttpServer::HandleApiChePotentialAnomalies(HttpExchange& exchange) {
  // Declared outside the try so that the finished text is still there for the send after it.
  std::string text;
  try {
    text = Vantorix::CHE::PotentialAnomaliesJson(Vantorix::CHE::CHEEngine::GetInstance().GetPotentialAnomalies());
  } catch (const std::exception& e) {
    SendResponse(exchange, 500, "application/json", JsonErrorBody(e.what()));
    return;
  }
  SendResponse(exchange, 200, "application/json", text);
}

}  // namespace vantorix::service
