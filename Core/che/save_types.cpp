/*
 * Turns a save kind into the fixed text of its enumerator through a switch, holding no state.
 */
#include "Core/che/save_types.h"

namespace Vantorix::CHE {

std::string SaveTypeToString(SaveType type) {
  switch (type) {
    case SaveType::AI_MODELS:
      return "AI_MODELS";
    case SaveType::PATTERNS:
      return "PATTERNS";
    case SaveType::BEHAVIORAL_SIGS:
      return "BEHAVIORAL_SIGS";
    case SaveType::BASELINES:
      return "BASELINES";
    case SaveType::THRESHOLDS:
      return "THRESHOLDS";
    case SaveType::LEARNING_METRICS:
      return "LEARNING_METRICS";
    case SaveType::STATE_HISTORY:
      return "STATE_HISTORY";
    case SaveType::ANOMALIES:
      return "ANOMALIES";
    case SaveType::FULL_CHECKPOINT:
      return "FULL_CHECKPOINT";
    case SaveType::EMERGENCY_SAVE:
      return "EMERGENCY_SAVE";
  }
  // The switch has no default, so a value outside the enumeration, such as 10 cast to SaveType,
  // ends up here.
  return "UNKNOWN";
}

}  // namespace Vantorix::CHE
