/*
 * Builds JSON by appending to one growing string. BuildDecisionRecordsJson writes the outer object
 * and sends both record lists through AppendList, which takes a borrowed view of each record,
 * filters it, and writes the shared members and then the optional extra ones between the braces.
 * The helpers Text, Number and Integer put a comma in front of their member, so they may only
 * follow a member that is already written.
 */
#include "Bridge/browser/grpc-server/decision_record_json.h"

#include <fmt/format.h>

#include "Core/shared-utils/json_writer.h"

namespace vantorix::service {
namespace {

constexpr std::int64_t kTicksPerMs = 10'000;

// Only the value is escaped. The key goes out as it is, so it must be a plain literal without
// quotes or backslashes.
void Text(std::string& out, const char* key, const std::string& value) {
  out += ",\"";
  out += key;
  out += "\":";
  Vantorix::AppendJsonString(out, value);
}

// Six significant digits are kept: 1234567 is written as 1.23457e+06.
void Number(std::string& out, const char* key, double value) {
  out += ",\"";
  out += key;
  out += "\":";
  out += Vantorix::JsonNumberG(value, 6, "0");
}

void Integer(std::string& out, const char* key, std::int64_t value) {
  out += ",\"";
  out += key;
  out += "\":";
  out += fmt::format("{}", value);
}

template <typename Record>
void AppendList(std::string& out, const std::vector<Record>& records, const DecisionRecordOptions& options) {
  // This turns false only when a record is written, not when one is skipped. If keep refuses the
  // first of three records, the second still starts without a comma.
  bool first = true;
  for (const Record& record : records) {
    const DecisionRecordView view = ViewOf(record);
    if (options.keep && !options.keep(view)) continue;
    if (!first) out += ',';
    first = false;
    out += '{';
    AppendDecisionRecordMembers(out, view);
    if (options.extra) options.extra(out, view);
    out += '}';
  }
}

}  // namespace

// The view holds references into the record, so the record must stay alive and unmoved while the
// view is used.
DecisionRecordView ViewOf(const Vantorix::CHE::EarlyWarningRecord& record) {
  return {record.id,           record.event,       record.confidence, "early_warning", record.first_detected,
          record.last_updated, record.reason_codes};
}

DecisionRecordView ViewOf(const Vantorix::CHE::AlarmRecord& record) {
  return {record.id,          record.event, record.confidence, "alarm", record.first_detected, record.event.timestamp,
          record.reason_codes};
}

void AppendDecisionRecordMembers(std::string& out, const DecisionRecordView& record) {
  const Vantorix::CHE::ProposedEvent& e = record.event;
  // Written by hand because the first member takes no comma; Text would put one right after the
  // opening brace.
  out += "\"id\":";
  Vantorix::AppendJsonString(out, record.id);
  Text(out, "componentType", e.component_type);
  Text(out, "componentId", e.component_id);
  Text(out, "metricName", e.metric_name);
  Text(out, "summary", e.summary);
  Text(out, "evidence", e.evidence);
  Number(out, "confidence", record.confidence);
  Text(out, "tier", record.tier);
  // Integer division drops the remainder: 19'999 ticks become 1 ms.
  Integer(out, "firstDetectedMs", record.first_detected / kTicksPerMs);
  Integer(out, "lastUpdatedMs", record.last_updated / kTicksPerMs);
  out += ",\"reasonCodes\":[";
  for (std::size_t i = 0; i < record.reason_codes.size(); ++i) {
    if (i > 0) out += ',';
    Vantorix::AppendJsonString(out, record.reason_codes[i]);
  }
  out += ']';
  // The key is computed from the event here, not read from a field of the record.
  Text(out, "proposalKey", Vantorix::CHE::MakeDecisionKey(e));
  Text(out, "source", e.source);
  Text(out, "metricUnits", e.units);
  Number(out, "metricValue", e.value);
  Number(out, "referenceValue", e.reference);
  Integer(out, "proposedSeverity", e.severity);
}

std::string BuildDecisionRecordsJson(bool pipeline_enabled,
                                     const std::vector<Vantorix::CHE::EarlyWarningRecord>& early_warnings,
                                     const std::vector<Vantorix::CHE::AlarmRecord>& alarms,
                                     const DecisionRecordOptions& options) {
  std::string out = "{\"pipelineEnabled\":";
  out += pipeline_enabled ? "true" : "false";
  out += ",\"earlyWarnings\":[";
  AppendList(out, early_warnings, options);
  out += "],\"alarms\":[";
  AppendList(out, alarms, options);
  out += "]}";
  return out;
}

}  // namespace vantorix::service
