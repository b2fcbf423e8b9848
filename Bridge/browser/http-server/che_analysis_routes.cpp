// The analysis engine's views: texts passed through from the engine or the
// bridge, the combined summary, recommendations, health predictions and the
// two hardware routes that go through the same bridge.

#include <exception>
#include <string>
#include <string_view>
#include <vector>

#include "Bridge/browser/grpc-server/decision_record_json.h"
#include "Bridge/browser/grpc-server/grpc_bridge.h"
#include "Bridge/browser/http-server/http_server.h"
#include "Bridge/browser/http-server/http_text.h"
#include "Core/che/che_engine.h"
#include "Core/shared-utils/json_writer.h"
#include "Core/shared-utils/logger.h"
#include "Platform/ascii_text.h"

namespace vantorix::service {
namespace {

using platform::EqualsIgnoringCase;

using Vantorix::SERVICE_MAIN;
using Vantorix::CHE::CHEEngine;

// An engine getter's text, sent as it came (an empty one too).
template <typename Get>
void ServeEngineText(HttpServer& server, HttpExchange& exchange, const char* log_prefix, Get get) {
  // Held in a local until the getter has returned, so no response has been started when an
  // exception arrives and each path sends exactly one.
  std::string text;
  try {
    text = get(CHEEngine::GetInstance());
  } catch (const std::exception& e) {
    // A null prefix means the failure is told to the client but not logged; the cloud statistics
    // and recommendations routes use it that way.
    if (log_prefix != nullptr) VLOG_ERROR(SERVICE_MAIN, "{}{}", log_prefix, e.what());
    server.SendResponse(exchange, 500, "application/json", JsonErrorBody(e.what()));
    return;
  }
  server.SendResponse(exchange, 200, "application/json", text);
}

// A bridge retriever's text; empty_answer null: an empty text goes out with
// 200, else that failure body with 500.
template <typename Get>
void ServeBridgeText(HttpServer& server, HttpExchange& exchange, GrpcBridge* bridge, const char* empty_answer,
                     Get get) {
  // The caller loads the pointer once and passes it in, so this test and the call below see the
  // same value even if the server's pointer changes in between.
  if (bridge == nullptr) {
    server.AnswerUnavailable(exchange);
    return;
  }
  std::string text;
  try {
    text = get(*bridge);
  } catch (const std::exception& e) {
    server.SendResponse(exchange, 500, "application/json", JsonErrorBody(e.what()));
    return;
  }
  // Reached only when the getter did not throw. With a null empty_answer an empty text falls
  // through to the 200 below and goes out as an empty body; the inventory and disk refresh routes
  // pass a failure body instead.
  if (text.empty() && empty_answer != nullptr) {
    server.SendResponse(exchange, 500, "application/json", empty_answer);
    return;
  }
  server.SendResponse(exchange, 200, "application/json", text);
}

// Appends one member to an object that is already open. Neither key nor json is escaped, so key
// must be a plain literal and json must already be valid JSON. An empty json for "v2Ensemble"
// appends ,"v2Ensemble":{} and with first set the leading comma is left out.
void AppendMember(std::string& out, const char* key, const std::string& json, bool first = false) {
  if (!first) out += ',';
  out += '"';
  out += key;
  out += "\":";
  out += json.empty() ? "{}" : json;
}

}  // namespace

void HttpServer::HandleApiCheSummary(HttpExchange& exchange) {
  // Loaded once and kept, so all the bridge calls below go to the same object.
  GrpcBridge* bridge = grpc_bridge_.load();
  if (bridge == nullptr) {
    AnswerUnavailable(exchange);
    return;
  }
  std::string body;
  try {
    // The bridge and engine are asked before any of the body is written. One throwing call fails
    // the whole summary: the 500 goes out and no partial document is sent.
    const std::string status = bridge->GetCHEStatusJson();
    const std::string statistics = bridge->GetCHEStatisticsJson();
    const std::string learning = bridge->GetCHELearningProgressJson();
    const std::string ensemble = bridge->GetCHEv2EnsembleJson();
    const std::string thresholds = bridge->GetCHEv2ThresholdsJson();
    const std::string feedback = bridge->GetCHEv2FeedbackJson();
    CHEEngine& engine = CHEEngine::GetInstance();
    const bool enabled = engine.IsDecisionPipelineEnabled();
    const auto early_warnings = engine.GetEarlyWarnings();
    const auto alarms = engine.GetActiveAlarms();
    body += '{';
    // The first member is the one that must pass true; a member placed ahead of it has to take
    // over that flag, or the object would start with a comma.
    AppendMember(body, "status", status, true);
    AppendMember(body, "statistics", statistics);
    AppendMember(body, "learningProgress", learning);
    AppendMember(body, "v2Ensemble", ensemble);
    AppendMember(body, "v2Thresholds", thresholds);
    AppendMember(body, "v2Feedback", feedback);
    // The same builder serves the decision records route, which also passes options with a filter
    // and added texts; here it gets neither.
    AppendMember(body, "decisionRecords", BuildDecisionRecordsJson(enabled, early_warnings, alarms));
    body += '}';
  } catch (const std::exception& e) {
    SendResponse(exchange, 500, "application/json", JsonErrorBody(e.what()));
    return;
  }
  SendResponse(exchange, 200, "application/json", body);
}

void HttpServer::HandleApiBottleneck(HttpExchange& exchange) {
  // The lambda runs inside the helper's try, so whatever the engine call throws is logged with
  // this prefix and answered with 500.
  ServeEngineText(*this, exchange, "[HTTP] Exception in bottleneck handler: ", [](CHEEngine& engine) {
    return engine.GetBottlenecksJson();
  });
}

void HttpServer::HandleApiDegradation(HttpExchange& exchange) {
  ServeEngineText(*this, exchange, "[HTTP] Exception in degradation handler: ", [](CHEEngine& engine) {
    return engine.GetDegradationJson();
  });
}

void HttpServer::HandleApiCheCloudStats(HttpExchange& exchange) {
  ServeEngineText(*this, exchange, nullptr, [](CHEEngine& engine) { return engine.GetCloudStatusJson(); });
}

void HttpServer::HandleApiRecommendations(HttpExchange& exchange) {
  ServeEngineText(*this, exchange, nullptr, [](CHEEngine& engine) {
    // The array is built by hand: the texts "a" and "b" give
    // {"recommendations":[{"text":"a"},{"text":"b"}]}, and no texts give an empty array, so the
    // engine text sent here is never empty.
    std::string out = "{\"recommendations\":[";
    bool first = true;
    for (const std::string& text : engine.GetFeedbackRecommendations()) {
      if (!first) out += ',';
      first = false;
      out += "{\"text\":";
      // The recommendation is free text, so it goes through the JSON string writer, which keeps
      // quotes or control characters in it from breaking the document.
      Vantorix::AppendJsonString(out, text);
      out += '}';
    }
    out += "]}";
    return out;
  });
}

void HttpServer::HandleApiCheStatistics(HttpExchange& exchange) {
  // The null argument lets an empty text out with 200, whereas the summary route turns the same
  // empty text into {}.
  ServeBridgeText(*this, exchange, grpc_bridge_.load(), nullptr,
                  [](GrpcBridge& b) { return b.GetCHEStatisticsJson(); });
}

void HttpServer::HandleApiCheLearningProgress(HttpExchange& exchange) {
  ServeBridgeText(*this, exchange, grpc_bridge_.load(), nullptr,
                  [](GrpcBridge& b) { return b.GetCHELearningProgressJson(); });
}

void HttpServer::HandleApiCheV2Ensemble(HttpExchange& exchange) {
  ServeBridgeText(*this, exchange, grpc_bridge_.load(), nullptr,
                  [](GrpcBridge& b) { return b.GetCHEv2EnsembleJson(); });
}

// This text has no member of its own in the combined summary.
void HttpServer::HandleApiCheV2Pipeline(HttpExchange& exchange) {
  ServeBridgeText(*this, exchange, grpc_bridge_.load(), nullptr,
                  [](GrpcBridge& b) { return b.GetCHEv2PipelineJson(); });
}

void HttpServer::HandleApiCheV2Thresholds(HttpExchange& exchange) {
  ServeBridgeText(*this, exchange, grpc_bridge_.load(), nullptr,
                  [](GrpcBridge& b) { return b.GetCHEv2ThresholdsJson(); });
}

void HttpServer::HandleApiCheV2Feedback(HttpExchange& exchange) {
  ServeBridgeText(*this, exchange, grpc_bridge_.load(), nullptr,
                  [](GrpcBridge& b) { return b.GetCHEv2FeedbackJson(); });
}

void HttpServer::HandleApiInventory(HttpExchange& exchange) {
  ServeBridgeText(*this, exchange, grpc_bridge_.load(), R"({"error":"Failed to get inventory data"})",
                  [](GrpcBridge& b) { return b.GetInventoryJson(); });
}

void HttpServer::HandleApiRefreshDisks(HttpExchange& exchange) {
  // A refresh is a side effect that a plain GET triggers; a cross-site GET
  // carries no Origin for the server to refuse, but browsers mark it.
  if (EqualsIgnoringCase(exchange.request.Header("Sec-Fetch-Site"), "cross-site")) {
    // Answered before the bridge is touched, so a refused request starts no refresh. Other values
    // of the header, such as same-origin, go on to the call below.
    SendResponse(exchange, 403, "application/json", R"({"error":"Forbidden"})");
    return;
  }
  // The refresh runs within the request, and its returned text is the answer; an empty text counts
  // as failure and gets 500.
  ServeBridgeText(*this, exchange, grpc_bridge_.load(), R"({"error":"Failed to refresh disks"})",
                  [](GrpcBridge& b) { return b.RefreshDisks(); });
}

// Asks the bridge first and falls back to the engine when no bridge is set or its text is empty,
// so a missing bridge does not make this route unavailable. An exception from the bridge does not
// lead to the fallback: it skips the engine and is answered with 500.
void HttpServer::HandleApiHealthPredictions(HttpExchange& exchange) {
  std::string text;
  try {
    if (GrpcBridge* bridge = grpc_bridge_.load()) text = bridge->GetHealthPredictionsJson();
    if (text.empty()) text = CHEEngine::GetInstance().GetPredictionsJson();
  } catch (const std::exception& e) {
    SendResponse(exchange, 500, "application/json", JsonErrorBody(e.what()));
    return;
  }
  SendResponse(exchange, 200, "application/json", text);
}

void HttpServer::HandleApiAppConflicts(HttpExchange& exchange) {
  SendResponse(exchange, 200, "application/json", R"({"conflicts":[]})");
}

}  // namespace vantorix::service
