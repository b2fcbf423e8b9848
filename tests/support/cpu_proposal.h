#pragma once
// The proposal the decision manager's suites start from: the whole machine's
// processor load past its limit, as the engine proposes it ("che_anomaly" on
// CPU / GLOBAL, 92.5 % against 85, "CPU usage high", from "CHE"). A case
// changes the fields it is about.

#include <cstdint>
#include <string>

#include "Core/che/che_decision_manager.h"

namespace Vantorix::CHE::testing {

inline ProposedEvent CpuLoadProposal(const Clock& clock, double confidence, std::int32_t severity = 2,
                                     const std::string& metric = "cpu_usage") {
  ProposedEvent e(clock);
  e.kind = "che_anomaly";
  e.component_type = "CPU";
  e.component_id = "GLOBAL";
  e.metric_name = metric;
  e.units = "%";
  e.value = 92.5;
  e.reference = 85;
  e.confidence = confidence;
  e.severity = severity;
  e.summary = "CPU usage high";
  e.source = "CHE";
  return e;
}

}  // namespace Vantorix::CHE::testing
