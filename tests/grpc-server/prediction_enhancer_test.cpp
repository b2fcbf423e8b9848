// The prediction enhancer: its risk bands, the learning-stage record and
// countdown, and the alerts it derives from the engine's forecasts.

#include "Bridge/browser/grpc-server/prediction_enhancer.h"

#include <chrono>
#include <cmath>
#include <limits>
#include <map>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace Vantorix::Bridge {
namespace {

using namespace std::chrono_literals;
using Alert = PredictionEnhancer::PredictiveAlert;
using Info = CHE::CHEEngine::LearningPhaseInfo;

// Sets just the four learning fields that the cases below vary. The name is built from the number,
// which is why the stage record of phase 1 is later expected to be called "Phase 1".
Info Phase(std::int32_t number, double progress, double confidence = 0.4) {
  Info info;
  info.phase = "Phase " + std::to_string(number);
  info.phaseNumber = number;
  info.learningProgress = progress;
  info.confidenceScore = confidence;
  return info;
}

// Type and severity change at different bounds, so neighbouring cases can differ in one alone:
// 0.71 and 0.7 are both High but go from failure to degradation, while 0.65 and 0.6 stay
// degradation and drop from High to Medium. A risk equal to a bound belongs to the lower band.
TEST(PredictionEnhancerTest, RiskBandsAreEnteredStrictlyAboveTheirBounds) {
  struct Case {
    double risk;
    const char* type;
    const char* severity;
    double hours;
    // Minutes left to act, with -1 in the normal band, where no action is due. The hours cannot
    // tell those bands apart: Medium and Low both give 720.
    std::int32_t window;
    const char* action;
  };
  const char* immediate = "Immediate attention required - backup data and prepare replacement";
  const char* schedule = "Schedule maintenance within 7 days";
  const char* monitor = "Monitor closely for changes";
  const char* none = "No action needed - operating normally";
  for (const Case& c :
       {Case{0.81, "failure", "Critical", 24, 60, immediate}, Case{0.8, "failure", "High", 168, 1440, schedule},
        Case{0.71, "failure", "High", 168, 1440, schedule}, Case{0.7, "degradation", "High", 168, 1440, schedule},
        Case{0.65, "degradation", "High", 168, 1440, schedule}, Case{0.6, "degradation", "Medium", 720, 10080, monitor},
        Case{0.41, "degradation", "Medium", 720, 10080, monitor}, Case{0.4, "normal", "Low", 720, -1, none},
        Case{0.0, "normal", "Low", 720, -1, none}}) {
    const Alert a = PredictionEnhancer::MakePredictiveAlert("CPU", "CPU0", c.risk, 0.35);
    EXPECT_EQ(a.prediction_type, c.type) << c.risk;
    EXPECT_EQ(a.severity, c.severity) << c.risk;
    EXPECT_EQ(a.time_to_failure_hours, c.hours) << c.risk;
    EXPECT_EQ(a.action_window_minutes, c.window) << c.risk;
    EXPECT_EQ(a.recommended_action, c.action) << c.risk;
    EXPECT_EQ(a.probability, c.risk);
    EXPECT_EQ(a.confidence, 0.35);
    EXPECT_EQ(a.model, "CHE-1.0");
    EXPECT_TRUE(a.details.empty());
    // 1.6e16 ticks are 1.6e9 seconds, so a timestamp counted in seconds, milliseconds or
    // microseconds would fall short of this bound.
    EXPECT_GT(a.timestamp, 16'000'000'000'000'000);  // 100-ns ticks, after 2020
  }
}

TEST(PredictionEnhancerTest, LearningPhaseAndCountdown) {
  struct Case {
    Info info;
    std::chrono::seconds since;
    bool learning;
    std::int32_t seconds;
  };
  // At progress 0.3 the countdown is 300 s less the time since the start, so 290 s leaves 10. Once
  // the 300 s are used up it holds at 30 instead of reaching 0 while learning goes on. With no
  // progress it gives 180, and outside the learning phase 0.
  for (const Case& c :
       {Case{Phase(1, 0.3), 0s, true, 300}, Case{Phase(1, 0.3), 290s, true, 10}, Case{Phase(1, 0.3), 300s, true, 30},
        Case{Phase(1, 0.3), 4000s, true, 30}, Case{Phase(1, 0.0), 10s, true, 180}, Case{Phase(1, 0.5), 10s, false, 0},
        Case{Phase(0, 0.1), 10s, false, 0}, Case{Phase(2, 0.1), 10s, false, 0}}) {
    EXPECT_EQ(PredictionEnhancer::IsInLearningPhase(c.info), c.learning)
        << c.info.phaseNumber << " " << c.info.learningProgress;
    EXPECT_EQ(PredictionEnhancer::SecondsUntilPredictions(c.info, c.since), c.seconds)
        << c.info.phaseNumber << " " << c.info.learningProgress << " " << c.since.count();
  }
}

TEST(PredictionEnhancerTest, StageRecordMinutesDescriptionsAndItsClampedEstimate) {
  // Elapsed time is cut to whole minutes, so 90 min 59 s counts as 90. The wait is elapsed /
  // progress - elapsed: 90 / 0.25 = 360 minutes in all, less the 90 already spent, gives 270.
  const LearningStageInfo s = PredictionEnhancer::StageInfo(Phase(1, 0.25, 0.5), 90min + 59s);
  EXPECT_EQ(s.stageNumber, 1);
  EXPECT_EQ(s.stageName, "Phase 1");
  EXPECT_EQ(s.stageDescription, "Discovering patterns and correlations in system behavior");
  EXPECT_EQ(s.minutesInStage, 90);
  EXPECT_EQ(s.totalMinutesElapsed, 90);
  EXPECT_EQ(s.minutesUntilNextStage, 270);
  EXPECT_EQ(s.confidenceLevel, 0.5);
  EXPECT_FALSE(s.canMakePredictions);
  // Zero progress cannot be divided by, so a fixed 30 minutes takes the place of the estimate.
  EXPECT_EQ(PredictionEnhancer::StageInfo(Phase(1, 0.0), 90min).minutesUntilNextStage, 30);
  // A tiny progress would overflow the estimate: it is held to the int range.
  EXPECT_EQ(PredictionEnhancer::StageInfo(Phase(1, 1e-12), 90min).minutesUntilNextStage,
            std::numeric_limits<std::int32_t>::max());
  // NaN progress falls back to the same 30 minutes; an estimate worked out from it would be NaN
  // too, which has no defined conversion to an integer.
  EXPECT_EQ(PredictionEnhancer::StageInfo(Phase(1, std::nan("")), 90min).minutesUntilNextStage, 30);
  EXPECT_TRUE(PredictionEnhancer::StageInfo(Phase(2, 0.1), 0s).canMakePredictions);
  // It says what the health predictions do: given whenever the engine is not in its learning phase.
  for (const auto& info : {Phase(0, 0.1), Phase(1, 0.3), Phase(1, 0.5), Phase(3, 0.9)}) {
    // The expected value is computed, not written out, so a change to the learning rule must reach
    // both functions or this fails.
    EXPECT_EQ(PredictionEnhancer::StageInfo(info, 0s).canMakePredictions, !PredictionEnhancer::IsInLearningPhase(info))
        << info.phaseNumber << " " << info.learningProgress;
  }
  // Phase 1 has its text checked above. Numbers outside 0 to 4, negative ones included, share the
  // last description.
  const std::map<std::int32_t, std::string> descriptions = {
      {0, "Collecting baseline metrics and establishing normal patterns"},
      {2, "Building behavioral profiles for components"},
      {3, "Training deep neural networks for anomaly detection"},
      {4, "Continuous learning and refinement"},
      {5, "Advanced learning phase"},
      {-3, "Advanced learning phase"}};
  for (const auto& [phase, text] : descriptions) {
    EXPECT_EQ(PredictionEnhancer::StageInfo(Phase(phase, 0.1), 0s).stageDescription, text) << phase;
  }
}

TEST(PredictionEnhancerTest, AlertsAreDerivedOnlyWhereTheForecastHasARisk) {
  std::map<std::string, double> risks;
  std::vector<std::string> asked;
  // Holds risks and asked by reference: assigning risks later changes what the same forecaster
  // answers, and asked keeps growing from call to call.
  const PredictionEnhancer::ComponentForecaster forecast = [&](const std::string& component) {
    asked.push_back(component);
    CHE::FailurePrediction p;
    p.failure_probability = risks.count(component) ? risks[component] : 0.0;
    return p;
  };
  EXPECT_TRUE(PredictionEnhancer::DeriveAlerts(forecast, 0.4).empty());
  // Has to be checked before the forecaster is used again, since asked is not cleared. The order
  // matters too, because alerts come out in the order the components are asked.
  EXPECT_EQ(asked, (std::vector<std::string>{"CPU", "Memory", "GPU", "Disk"}));
  // An empty forecaster yields no alerts; calling it would throw std::bad_function_call.
  EXPECT_TRUE(PredictionEnhancer::DeriveAlerts({}, 0.4).empty());

  // NaN and a negative risk give no alert, while 1.7 is held to 1.0, so two of the four components
  // remain.
  risks = {{"CPU", 0.9}, {"Memory", std::nan("")}, {"GPU", -0.2}, {"Disk", 1.7}};
  const std::vector<Alert> alerts = PredictionEnhancer::DeriveAlerts(forecast, 0.4);
  ASSERT_EQ(alerts.size(), 2u);
  EXPECT_EQ(alerts[0].component_type, "CPU");
  EXPECT_EQ(alerts[0].component_id, "CPU0");
  EXPECT_EQ(alerts[0].probability, 0.9);
  EXPECT_EQ(alerts[0].severity, "Critical");
  EXPECT_EQ(alerts[0].confidence, 0.4);
  EXPECT_EQ(alerts[1].component_type, "Disk");
  EXPECT_EQ(alerts[1].component_id, "/");  // the system disk
  EXPECT_EQ(alerts[1].probability, 1.0);
}

TEST(PredictionEnhancerTest, TheStartTimeIsSetOnceForEveryThread) {
  std::vector<std::thread> threads;
  // Sized before the threads start, so the elements never move and each thread writes its own
  // without a lock.
  std::vector<std::chrono::nanoseconds> seen(8);
  for (std::size_t i = 0; i < seen.size(); ++i) {
    threads.emplace_back([&seen, i] { seen[i] = PredictionEnhancer::SinceStart(); });
  }
  for (std::thread& t : threads) t.join();
  // Read after the joins, so it is the latest reading. If a later call moved the start time, an
  // earlier reading could come out greater than this one.
  const std::chrono::nanoseconds later = PredictionEnhancer::SinceStart();
  for (const auto& s : seen) {
    EXPECT_GE(s.count(), 0);
    EXPECT_LE(s, later);
  }
}

}  // namespace
}  // namespace Vantorix::Bridge
