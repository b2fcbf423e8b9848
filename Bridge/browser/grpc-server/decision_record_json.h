#pragma once
// The JSON of the decision manager's open tracks, as the engine summary and
// the decision-record route both list them: one writer for the members the
// two share, so the two lists cannot drift apart.
//
// Every text goes through the shared escaper (a record id too); numbers are
// written as printf "%g" writes them, a non-finite one as 0; times are whole
// milliseconds since 1970, the 100-ns ticks divided by 10000 and truncated.
// Pure functions of their arguments: any thread may call them at once.

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "Core/che/che_decision_manager.h"

namespace vantorix::service {

// One open track, early warning or alarm alike; borrowed from the record.
struct DecisionRecordView {
  const std::string& id;
  const Vantorix::CHE::ProposedEvent& event;
  double confidence;
  const char* tier;  // "early_warning" or "alarm"
  std::int64_t first_detected;
  // An early warning's own last update; an alarm's latest proposal time.
  std::int64_t last_updated;
  const std::vector<std::string>& reason_codes;
};

DecisionRecordView ViewOf(const Vantorix::CHE::EarlyWarningRecord& record);
DecisionRecordView ViewOf(const Vantorix::CHE::AlarmRecord& record);

// Appends the seventeen shared members, "id" to "proposedSeverity", each
// preceded by its comma except the first; no braces.
void AppendDecisionRecordMembers(std::string& out, const DecisionRecordView& record);

// What a listing may add: keep decides whether a record is written (all
// when empty); extra appends further members after the shared ones, each
// with its leading comma (none when empty).
struct DecisionRecordOptions {
  std::function<bool(const DecisionRecordView&)> keep;
  std::function<void(std::string&, const DecisionRecordView&)> extra;
};

// {"pipelineEnabled":..,"earlyWarnings":[...],"alarms":[...]}, the records
// in the order given.
std::string BuildDecisionRecordsJson(bool pipeline_enabled,
                                     const std::vector<Vantorix::CHE::EarlyWarningRecord>& early_warnings,
                                     const std::vector<Vantorix::CHE::AlarmRecord>& alarms,
                                     const DecisionRecordOptions& options = {});

}  // namespace vantorix::service
