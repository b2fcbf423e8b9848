// The whole-machine analyses on a real engine: what a complete engine and
// one without its optional components make of the same records.

#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "Core/che/che_engine.h"
#include "Core/che/che_intelligent_analysis.h"

namespace Vantorix::CHE {
namespace {

StateMetrics Busy(double cpu, double cpu_temperature) {
  StateMetrics m;
  m.cpu_usage = cpu;
  m.cpu_temperature = cpu_temperature;
  return m;
}

bool Has(const std::vector<std::string>& list, const std::string& item) {
  return std::find(list.begin(), list.end(), item) != list.end();
}

TEST(IntelligentAnalysisEngineTest, AnAllZeroRecordIsAHealthyMachineWithOrWithoutTheOptionalComponents) {
  ManualClock clock;
  const auto full = CHEEngine::CreateForTesting(clock);
  const auto bare = CHEEngine::CreateForTesting(clock);
  bare->RemoveOptionalComponentsForTesting();
  for (CHEEngine* engine : {full.get(), bare.get()}) {
    const SystemHealthReport r = engine->GenerateIntelligentHealthReport(StateMetrics(clock));
    EXPECT_DOUBLE_EQ(r.overall_health, 98.5);
    EXPECT_EQ(r.system_status, 0);
    EXPECT_DOUBLE_EQ(r.degradation_rate, 0.015);
    EXPECT_TRUE(r.degrading_components.empty());
    EXPECT_TRUE(r.critical_components.empty());
  }
  EXPECT_EQ(
      bare->GenerateIntelligentHealthReport(StateMetrics(clock)).insights,
      (std::vector<std::string>{"AI system still learning - assessment improving over time", "Learning Progress: 0%",
                                "Patterns Learned: 0", "False Positive Rate: 100%", "Current State: IDLE"}));
  // The complete engine also weighs its models' confidence: an LSTM that has
  // not predicted yet and is present gives 22 %.
  const SystemHealthReport r = full->GenerateIntelligentHealthReport(StateMetrics(clock));
  EXPECT_TRUE(Has(r.insights, "Assessment confidence: 22%")) << ::testing::PrintToString(r.insights);
}

TEST(IntelligentAnalysisEngineTest, TheBottleneckOfAHotCpuOnBothEngines) {
  ManualClock clock;
  const auto bare = CHEEngine::CreateForTesting(clock);
  bare->RemoveOptionalComponentsForTesting();
  // No detector: the machine counts as idle, so a busy CPU is unexpected.
  const BottleneckAnalysis idle = bare->AnalyzeBottlenecksIntelligent(Busy(90, 92), AnalysisMode::kReportOnly);
  EXPECT_EQ(idle.component, "CPU");
  EXPECT_DOUBLE_EQ(idle.severity, 100);
  EXPECT_EQ(idle.recommendation, "Unexpected resource usage during idle state - investigate background processes");
  EXPECT_EQ(idle.contributing_factors, std::vector<std::string>{"High CPU utilization"});

  // The complete engine: a detector that has classified nothing yet (its
  // state is unknown, so the load is not judged against an idle machine),
  // threshold sets the look-ups create at 0/0 (they soften nothing), and an
  // LSTM that has not predicted yet, whose low assessment halves the finding.
  const auto full = CHEEngine::CreateForTesting(clock);
  const BottleneckAnalysis a = full->AnalyzeBottlenecksIntelligent(Busy(90, 92), AnalysisMode::kReportOnly);
  EXPECT_EQ(a.component, "CPU");
  EXPECT_DOUBLE_EQ(a.severity, 45);
  EXPECT_EQ(a.recommendation,
            "Consider closing CPU-intensive applications or upgrading CPU (Low confidence - monitoring)");
}

}  // namespace
}  // namespace Vantorix::CHE
