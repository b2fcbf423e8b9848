#pragma once
// The kinds of save the save manager carries out, and one queued request.

#include <cstdint>
#include <string>

namespace Vantorix::CHE {

enum class SaveType : std::int32_t {
  AI_MODELS = 0,
  PATTERNS = 1,
  BEHAVIORAL_SIGS = 2,
  BASELINES = 3,
  THRESHOLDS = 4,
  LEARNING_METRICS = 5,
  STATE_HISTORY = 6,
  ANOMALIES = 7,
  FULL_CHECKPOINT = 8,
  EMERGENCY_SAVE = 9,
};

struct SaveRequest {
  SaveType type = SaveType::AI_MODELS;
  bool critical = false;
  int retry_count = 0;
};

// "AI_MODELS" ... "EMERGENCY_SAVE"; "UNKNOWN" for any other value.
std::string SaveTypeToString(SaveType type);

}  // namespace Vantorix::CHE
