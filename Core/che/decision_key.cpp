/*
 * Joins an event's three identifying texts into one key; the reserved length includes the two
 * colons.
 */
#include "Core/che/decision_key.h"

namespace Vantorix::CHE {

std::string MakeDecisionKey(const ProposedEvent& event) {
  std::string key;
  key.reserve(event.component_type.size() + event.component_id.size() + event.metric_name.size() + 2);
  key += event.component_type;
  key += ':';
  key += event.component_id;
  key += ':';
  key += event.metric_name;
  return key;
}

}  // namespace Vantorix::CHE
