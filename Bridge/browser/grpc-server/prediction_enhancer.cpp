/*
 * Turns the analysis engine's failure risks and learning phase into alerts and stage figures. An
 * analysis builds a forecaster on one reading of the engine's metrics, runs it over the fixed
 * component list and bands each usable risk into an alert. The learning figures combine the
 * engine's phase info with the time since a start point shared by the whole process, which
 * call_once sets before it is first read. The overloads that take an engine, phase info or elapsed
 * time do the work; the others supply these from the process's engine.
 */
#include "Bridge/browser/grpc-server/prediction_enhancer.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <mutex>

#include "Core/che/che_intelligent_analysis.h"
#include "Core/shared-utils/clock.h"
#include "Core/shared-utils/logger.h"

namespace Vantorix::Bridge {
namespace {

using Vantorix::CHE::CHEEngine;

// The time may be read only after call_once on this flag has returned: that makes the write
// visible to the reading thread without a lock.
struct StartState {
  std::once_flag once;
  std::chrono::steady_clock::time_point start{};
};

StartState& Start() {
  static StartState state;
  return state;
}

// NaN needs its own test: it passes through std::clamp unchanged, and casting it to an integer is
// undefined behaviour. Infinities clamp to the ends of the range.
std::int32_t ClampToInt(double value) {
  if (std::isnan(value)) return 0;
  return static_cast<std::int32_t>(std::clamp(value, static_cast<double>(std::numeric_limits<std::int32_t>::min()),
                                              static_cast<double>(std::numeric_limits<std::int32_t>::max())));
}

std::int32_t ClampToInt(std::int64_t value) {
  return static_cast<std::int32_t>(std::clamp<std::int64_t>(value, std::numeric_limits<std::int32_t>::min(),
                                                            std::numeric_limits<std::int32_t>::max()));
}

// Nanoseconds divided by 100 give 100-ns ticks, so one second is 10,000,000.
std::int64_t NowTicks() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(SystemClock().WallNow().time_since_epoch()).count() / 100;
}

struct Component {
  const char* type;
  const char* id;
};

// The system disk is named by its identity on this system: the mount point
// of the volume holding "/".
constexpr Component kComponents[] = {{"CPU", "CPU0"}, {"Memory", "MEMORY"}, {"GPU", "GPU0"}, {"Disk", "/"}};

// The engine's forecasts on its current metrics, asked as a report: no
// proposal, no pipeline row, the LSTM scored without a trace.
PredictionEnhancer::ComponentForecaster EngineForecaster(CHEEngine& engine) {
  // The metrics are read once, when the lambda is made, so the four components are judged on the
  // same reading. The engine is held by reference and must outlive the forecaster.
  return [&engine, metrics = engine.GetCurrentMetrics()](const std::string& component) {
    return engine.PredictFailureIntelligent(metrics, component, CHE::AnalysisMode::kReportOnly);
  };
}

}  // namespace

void EnsureCHEInitialized() {
  StartState& state = Start();
  std::call_once(state.once, [&state] {
    state.start = std::chrono::steady_clock::now();
    VLOG_INFO(GRPC_SERVER, "[PredictionEnhancer] CHE system bridge initialized");
  });
}

std::chrono::nanoseconds PredictionEnhancer::SinceStart() {
  EnsureCHEInitialized();
  return std::chrono::steady_clock::now() - Start().start;
}

// Stores the risk as given, without clamping, and picks the texts and time figures by its band. A
// risk of exactly 0.8 falls in the High band and, being above 0.7, is typed as a failure; 0.65 is
// also High but typed as a degradation.
PredictionEnhancer::PredictiveAlert PredictionEnhancer::MakePredictiveAlert(const std::string& component_type,
                                                                            const std::string& component_id,
                                                                            double risk, double confidence) {
  PredictiveAlert alert;
  alert.component_type = component_type;
  alert.component_id = component_id;
  alert.probability = risk;
  alert.confidence = confidence;
  alert.timestamp = NowTicks();
  // Each band is entered only strictly above its lower bound.
  if (risk > 0.8) {
    alert.prediction_type = "failure";
    alert.severity = "Critical";
    alert.time_to_failure_hours = 24;
    alert.recommended_action = "Immediate attention required - backup data and prepare replacement";
    alert.action_window_minutes = 60;
  } else if (risk > 0.6) {
    alert.prediction_type = risk > 0.7 ? "failure" : "degradation";
    alert.severity = "High";
    alert.time_to_failure_hours = 168;
    alert.recommended_action = "Schedule maintenance within 7 days";
    alert.action_window_minutes = 1440;
  } else if (risk > 0.4) {
    alert.prediction_type = "degradation";
    alert.severity = "Medium";
    alert.time_to_failure_hours = 720;
    alert.recommended_action = "Monitor closely for changes";
    alert.action_window_minutes = 10080;
  } else {
    alert.prediction_type = "normal";
    alert.severity = "Low";
    alert.time_to_failure_hours = 720;
    alert.recommended_action = "No action needed - operating normally";
    alert.action_window_minutes = -1;
  }
  return alert;
}

PredictionEnhancer::PredictiveAlert PredictionEnhancer::MakePredictiveAlert(const std::string& component_type,
                                                                            const std::string& component_id,
                                                                            double risk) {
  EnsureCHEInitialized();
  const double confidence = CHEEngine::GetInstance().GetLearningPhaseInfo().confidenceScore;
  return MakePredictiveAlert(component_type, component_id, risk, confidence);
}

std::vector<PredictionEnhancer::PredictiveAlert> PredictionEnhancer::DeriveAlerts(const ComponentForecaster& forecast,
                                                                                  double confidence) {
  std::vector<PredictiveAlert> alerts;
  // Calling an empty std::function would throw std::bad_function_call, so a missing forecaster
  // gives no alerts.
  if (!forecast) return alerts;
  for (const Component& c : kComponents) {
    const double risk = forecast(c.type).failure_probability;
    // NaN would slip past the <= 0 test, hence the separate finite check. With zero and negative
    // risks gone, only the upper bound is left to clamp: 1.3 becomes 1.0 and is banded Critical.
    if (!std::isfinite(risk) || risk <= 0.0) continue;
    alerts.push_back(MakePredictiveAlert(c.type, c.id, std::min(risk, 1.0), confidence));
  }
  return alerts;
}

std::vector<PredictionEnhancer::PredictiveAlert> PredictionEnhancer::AnalyzeSystemHealth(CHEEngine& engine) {
  EnsureCHEInitialized();
  const CHEEngine::LearningPhaseInfo info = engine.GetLearningPhaseInfo();
  std::vector<PredictiveAlert> alerts = DeriveAlerts(EngineForecaster(engine), info.confidenceScore);
  VLOG_INFO(GRPC_SERVER, "[PredictionEnhancer] Generated {} predictive alerts from CHE analysis", alerts.size());
  return alerts;
}

std::vector<PredictionEnhancer::PredictiveAlert> PredictionEnhancer::AnalyzeSystemHealth() {
  return AnalyzeSystemHealth(CHEEngine::GetInstance());
}

// StageInfo and the countdown both decide by this test, so a changed threshold moves them
// together.
bool PredictionEnhancer::IsInLearningPhase(const CHEEngine::LearningPhaseInfo& info) {
  return info.phaseNumber == 1 && info.learningProgress < 0.5;
}

bool PredictionEnhancer::IsInLearningPhase() {
  EnsureCHEInitialized();
  return IsInLearningPhase(CHEEngine::GetInstance().GetLearningPhaseInfo());
}

std::int32_t PredictionEnhancer::SecondsUntilPredictions(const CHEEngine::LearningPhaseInfo& info,
                                                         std::chrono::nanoseconds since_start) {
  if (!IsInLearningPhase(info)) return 0;
  if (!(info.learningProgress > 0.0)) return 180;
  // At 120 s after the start this gives 180 and at 295 s it gives 5; from 300 s on the answer
  // stays at 30 for as long as the learning phase lasts.
  const std::int64_t left = 300 - std::chrono::duration_cast<std::chrono::seconds>(since_start).count();
  return left <= 0 ? 30 : ClampToInt(left);
}

std::int32_t PredictionEnhancer::GetSecondsUntilPredictions() {
  EnsureCHEInitialized();
  CHEEngine& engine = CHEEngine::GetInstance();
  // The engine is asked twice; SecondsUntilPredictions repeats the test, so a phase that ends
  // between the two reads still gives 0.
  if (!IsInLearningPhase(engine.GetLearningPhaseInfo())) return 0;
  return SecondsUntilPredictions(engine.GetLearningPhaseInfo(), SinceStart());
}

const char* PredictionEnhancer::StageDescription(std::int32_t stage_number) {
  switch (stage_number) {
    case 1:
      return "Collecting baseline metrics and establishing normal patterns";
    case 2:
      return "Discovering patterns and correlations in system behavior";
    case 3:
      return "Building behavioral profiles for components";
    case 4:
      return "Training deep neural networks for anomaly detection";
    case 5:
      return "Continuous learning and refinement";
    default:
      return "Advanced learning phase";
  }
}

LearningStageInfo PredictionEnhancer::StageInfo(const CHEEngine::LearningPhaseInfo& info,
                                                std::chrono::nanoseconds since_start) {
  LearningStageInfo stage;
  // Whole minutes since the start are the base of the estimate below, which scales them to full
  // progress: 30 minutes at progress 0.25 make 120 in all, so 90 are left. With no progress yet
  // the estimate is a flat 30.
  const std::int64_t minutes = std::chrono::duration_cast<std::chrono::minutes>(since_start).count();
  stage.stageNumber = info.phaseNumber;
  stage.stageName = info.phase;
  // The text is looked up one above the phase number: phase 1 shows the text of case 2, and phase
  // 5 or higher gets the default one.
  stage.stageDescription = StageDescription(info.phaseNumber + 1);
  stage.minutesInStage = ClampToInt(minutes);
  stage.totalMinutesElapsed = stage.minutesInStage;
  // A tiny progress makes the estimate huge: it is held to the int range.
  stage.minutesUntilNextStage =
      info.learningProgress > 0.0
          ? ClampToInt(std::trunc(static_cast<double>(minutes) / info.learningProgress) - static_cast<double>(minutes))
          : 30;
  stage.confidenceLevel = info.confidenceScore;
  // The same rule the health predictions follow: outside the learning phase
  // they are served (the forecasts' base rules need no learned baseline).
  stage.canMakePredictions = !IsInLearningPhase(info);
  return stage;
}

LearningStageInfo PredictionEnhancer::GetLearningStageInfo() {
  EnsureCHEInitialized();
  return StageInfo(CHEEngine::GetInstance().GetLearningPhaseInfo(), SinceStart());
}

}  // namespace Vantorix::Bridge
