// The decision-record and engine status routes: both read the process-wide
// engine directly, so they answer whether or not the bridge is set.

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <string>

#include <fmt/format.h>

#include "Bridge/browser/grpc-server/decision_record_json.h"
#include "Bridge/browser/http-server/explanation_memo.h"
#include "Bridge/browser/http-server/http_server.h"
#include "Bridge/browser/http-server/http_text.h"
#include "Core/che/che_engine.h"
#include "Core/che/event_explanation.h"
#include "Core/shared-utils/json_writer.h"
#include "Core/shared-utils/logger.h"

namespace vantorix::service {
namespace {

using Vantorix::HTTP_SERVER;

// strtoull's reading in base 10 (a minus sign wraps); 0 when no digit can be
// read or the value is out of range.
std::uint64_t ParseSinceMs(const std::string& text) {
  if (text.empty()) return 0;
  // strtoull sets errno on overflow but does not clear it on success, so an ERANGE left by an
  // earlier call would turn a good number into 0.
  errno = 0;
  char* end = nullptr;
  const unsigned long long value = std::strtoull(text.c_str(), &end, 10);
  // end stays at the start when no digit was read, as with "abc". Text after the digits is
  // ignored, so "1500abc" reads as 1500, while a number of 21 nines overflows and gives 0.
  if (end == text.c_str() || errno == ERANGE) return 0;
  return static_cast<std::uint64_t>(value);
}

DecisionFilter ReadFilter(const std::string& target) {
  const std::size_t mark = target.find('?');
  // A target without a question mark gives an empty query. One that ends in the mark does too,
  // since substr at exactly the string's length is allowed and returns an empty string.
  const std::string query = mark == std::string::npos ? std::string() : target.substr(mark + 1);
  DecisionFilter filter;
  filter.subsystem = GetQueryParam(query, "subsystem");
  filter.tier = GetQueryParam(query, "tier");
  filter.since_ms = ParseSinceMs(GetQueryParam(query, "since"));
  return filter;
}

// Appends two members that each start with a comma, so it must run while the record's object is
// open and already holds a member. The top process becomes the cause in the context and so part of
// the memo's key: when another process takes the lead, the texts are built anew.
void AppendTexts(std::string& out, const DecisionRecordView& record, const std::string& top_process,
                 ExplanationMemo& memo) {
  Vantorix::CHE::ExplanationContext context;
  context.component_type = record.event.component_type;
  context.metric_name = record.event.metric_name;
  context.units = record.event.units;
  context.value = record.event.value;
  context.reference = record.event.reference;
  context.cause_process = top_process;
  context.source = record.event.source;
  // The memo returns a copy, so the texts stay valid here even if another request clears the table
  // meanwhile.
  const ExplanationMemo::Texts texts = memo.Get(context, record.event.evidence, record.reason_codes);
  out += ",\"description\":";
  Vantorix::AppendJsonString(out, texts.description);
  out += ",\"recommendedAction\":";
  Vantorix::AppendJsonString(out, texts.recommended_action);
}

// The words are appended without quotes, which makes them JSON booleans rather than strings.
std::string Flag(bool value) { return value ? "true" : "false"; }

}  // namespace

void HttpServer::HandleApiDecisionRecords(HttpExchange& exchange) {
  std::string body;
  try {
    Vantorix::CHE::CHEEngine& engine = Vantorix::CHE::CHEEngine::GetInstance();
    const bool enabled = engine.IsDecisionPipelineEnabled();
    const DecisionFilter filter = ReadFilter(exchange.request.PathWithQuery());
    const auto early_warnings = engine.GetEarlyWarnings();
    const auto alarms = engine.GetActiveAlarms();
    // One search for the whole answer: every record names the same process.
    std::string top_process;
    // The search is skipped when both lists are empty. The filter plays no part in that choice, so
    // it also runs when the filter then drops every record.
    if (!early_warnings.empty() || !alarms.empty()) top_process = engine.GetTopProcessName();
    DecisionRecordOptions options;
    // This lambda and the next refer to locals of this block, so options must not be kept beyond
    // the builder call below.
    options.keep = [&filter](const DecisionRecordView& record) {
      return MatchesDecisionFilter(filter, record.tier, record.event.kind, record.event.timestamp);
    };
    options.extra = [this, &top_process](std::string& out, const DecisionRecordView& record) {
      AppendTexts(out, record, top_process, *explanations_);
    };
    body = BuildDecisionRecordsJson(enabled, early_warnings, alarms, options);
  } catch (const std::exception& e) {
    SendResponse(exchange, 500, "application/json", JsonErrorBody(e.what()));
    return;
  }
  SendResponse(exchange, 200, "application/json", body);
}

void HttpServer::HandleApiCheStatus(HttpExchange& exchange) {
  std::string body;
  try {
    Vantorix::CHE::CHEEngine& engine = Vantorix::CHE::CHEEngine::GetInstance();
    // Most members below come from this one result; feedbackReliability is fetched by a separate
    // engine call and may reflect a slightly later moment.
    const Vantorix::CHE::CHEEngine::LearningPhaseInfo info = engine.GetLearningPhaseInfo();
    body = "{\"phase\":" + Vantorix::JsonString(info.phase);
    body += fmt::format(",\"phaseNumber\":{}", info.phaseNumber);
    body += ",\"learningProgress\":" + Vantorix::JsonNumberG(info.learningProgress, 6, "0");
    body += ",\"isActive\":" + Flag(info.isActive);
    body += fmt::format(",\"lastUpdateTime\":{}", info.lastUpdateTime);
    body += fmt::format(",\"totalAnomaliesDetected\":{}", info.totalAnomaliesDetected);
    body += ",\"confidenceScore\":" + Vantorix::JsonNumberG(info.confidenceScore, 6, "0");
    body += ",\"feedbackReliability\":" + Vantorix::JsonNumberG(engine.GetFeedbackPrecision(), 6, "0");
    body += ",\"pipelineEnabled\":" + Flag(info.pipelineEnabled);
    body += ",\"neuralExpansionEnabled\":" + Flag(info.neuralExpansionEnabled);
    // Opens the nested evolution object. The members from here to tuningEnabled belong to it, and
    // the two braces at the end close it and the outer object, so a new top-level member has to be
    // added above this line.
    body += ",\"evolution\":{\"growthThreshold\":" + Vantorix::JsonNumberG(info.growthThreshold, 6, "0");
    body += ",\"pruneThreshold\":" + Vantorix::JsonNumberG(info.pruneThreshold, 6, "0");
    // The cast fixes the type that fmt formats, so this and the next two values are written as
    // unsigned decimal numbers.
    body += fmt::format(",\"growthCooldownMs\":{}", static_cast<std::uint32_t>(info.growthCooldownMs));
    body += fmt::format(",\"minNeuronAgeCycles\":{}", static_cast<std::uint32_t>(info.minNeuronAgeCycles));
    body += fmt::format(",\"warmupPredictions\":{}", static_cast<std::uint32_t>(info.warmupPredictions));
    body += ",\"tuningEnabled\":" + Flag(info.tuningEnabled) + "}}";
  } catch (const std::exception& e) {
    // The partly built body is dropped, and the client gets only the error document.
    VLOG_ERROR(HTTP_SERVER, "[HTTP] Exception in CHE status handler: {}", e.what());
    SendResponse(exchange, 500, "application/json", JsonErrorBody(e.what()));
    return;
  }
  SendResponse(exchange, 200, "application/json", body);
}

}  // namespace vantorix::service
