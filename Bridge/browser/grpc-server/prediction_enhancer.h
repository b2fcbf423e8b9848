#pragma once
// PredictionEnhancer: the health-prediction view's learning-stage figures and
// per-component predictive alerts, read from the analysis engine.
//
// The alerts are the engine's own failure forecasts for the CPU, memory,
// graphics and system disk, asked in report-only mode (no proposal, no
// pipeline row), banded by risk. A component the engine has nothing to
// forecast for (no failure predictor, a risk of 0 or no finite figure) gives
// no alert, so a quiet or a fresh machine lists none.
//
// The stage minutes and the countdown count from the enhancer's start time,
// set once by the first call of any operation (EnsureCHEInitialized).
//
// Thread safety: every operation may run on any thread at once; the start
// time is set under std::call_once and never changes afterwards. Nothing is
// caught: an engine exception reaches the caller.

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "Core/che/che_engine.h"
#include "Core/che/failure_predictor.h"

namespace Vantorix::Bridge {

// Sets the start time on the first call only and logs that the bridge to the
// engine is initialised; every operation below calls it first.
void EnsureCHEInitialized();

struct LearningStageInfo {
  std::int32_t stageNumber = 0;
  std::string stageName;
  std::string stageDescription;
  std::int32_t minutesInStage = 0;
  std::int32_t minutesUntilNextStage = 0;
  std::int32_t totalMinutesElapsed = 0;
  double confidenceLevel = 0.0;
  bool canMakePredictions = false;
};

class PredictionEnhancer {
 public:
  struct PredictiveAlert {
    std::string component_type;
    std::string component_id;
    std::string prediction_type;  // "failure", "degradation" or "normal"
    double probability = 0.0;     // 0 to 1
    double time_to_failure_hours = 0.0;
    double confidence = 0.0;
    std::vector<std::string> details;
    std::string severity;  // "Critical", "High", "Medium" or "Low"
    std::string recommended_action;
    std::int32_t action_window_minutes = -1;  // -1: no action
    std::string model = "CHE-1.0";
    std::int64_t timestamp = 0;  // 100-ns ticks since 1970
  };

  // One component's forecast, by component name ("CPU", "Memory", "GPU",
  // "Disk").
  using ComponentForecaster = std::function<CHE::FailurePrediction(const std::string& component)>;

  // The process's engine.
  static std::vector<PredictiveAlert> AnalyzeSystemHealth();
  static bool IsInLearningPhase();
  static std::int32_t GetSecondsUntilPredictions();
  static LearningStageInfo GetLearningStageInfo();
  // Confidence from the process's engine's learning phase.
  static PredictiveAlert MakePredictiveAlert(const std::string& component_type, const std::string& component_id,
                                             double risk);

  // The same over a given engine or figures (tests, tools).
  static std::vector<PredictiveAlert> AnalyzeSystemHealth(CHE::CHEEngine& engine);
  // The alerts of CPU "CPU0", Memory "MEMORY", GPU "GPU0" and Disk "/" (the
  // system disk) in that order, one per component with a finite risk above
  // 0 (risks beyond 0..1 clamped).
  static std::vector<PredictiveAlert> DeriveAlerts(const ComponentForecaster& forecast, double confidence);
  static PredictiveAlert MakePredictiveAlert(const std::string& component_type, const std::string& component_id,
                                             double risk, double confidence);
  // Phase 1 with progress below one half.
  static bool IsInLearningPhase(const CHE::CHEEngine::LearningPhaseInfo& info);
  // 0 outside the learning phase; else 300 minus the whole seconds since the
  // start (at least 30) once there is progress, 180 before.
  static std::int32_t SecondsUntilPredictions(const CHE::CHEEngine::LearningPhaseInfo& info,
                                              std::chrono::nanoseconds since_start);
  // canMakePredictions: not IsInLearningPhase, the rule under which the
  // health predictions are given.
  static LearningStageInfo StageInfo(const CHE::CHEEngine::LearningPhaseInfo& info,
                                     std::chrono::nanoseconds since_start);
  // By stage number (phase number + 1).
  static const char* StageDescription(std::int32_t stage_number);
  // Time since the start time (which the call sets when it is not yet).
  static std::chrono::nanoseconds SinceStart();
};

}  // namespace Vantorix::Bridge
