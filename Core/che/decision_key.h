#pragma once
// The decision key: the name of one tracked detection everywhere in the
// system, component type + ":" + component id + ":" + metric, joined as
// they are (no escaping, no trimming: "Disk:C::temperature"). Nothing splits
// a key on its colons; its parts travel beside it.

#include <string>

#include "Core/che/che_decision_manager.h"

namespace Vantorix::CHE {

std::string MakeDecisionKey(const ProposedEvent& event);

}  // namespace Vantorix::CHE
