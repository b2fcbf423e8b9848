// The engine's workload detector, pattern memory and threshold manager: made
// with the engine, the thresholds loaded at initialisation, and the save
// manager's state-history, pattern and threshold saves writing real rows.

#include <chrono>
#include <ctime>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "Core/che/adaptive_thresholds.h"
#include "Core/che/ai_save_manager.h"
#include "Core/che/che_engine.h"
#include "Core/che/pattern_memory.h"
#include "Core/che/system_state_detector.h"
#include "support/che_db_test.h"
#include "support/time_zone.h"

namespace Vantorix::CHE {
namespace {

// The fields are offset the way mktime wants them: years count from 1900 and months from 0, so
// 2025 and 3 become 125 and 2. With tm_isdst at -1 the library decides whether summer time
// applies. The result depends on the process's time zone at the call, so a test that needs a fixed
// hour must set the zone first.
Clock::WallTime Local(int year, int month, int day, int hour, int minute) {
  std::tm tm{};
  tm.tm_year = year - 1900;
  tm.tm_mon = month - 1;
  tm.tm_mday = day;
  tm.tm_hour = hour;
  tm.tm_min = minute;
  tm.tm_isdst = -1;
  return std::chrono::system_clock::from_time_t(std::mktime(&tm));
}

// Initialize is not called here, so the three parts must exist as soon as the engine is made. The
// null checks are ASSERTs because the lines after them dereference the pointers.
TEST(CheEngineModelsTest, TheEngineMakesItsDetectorPatternMemoryAndThresholds) {
  ManualClock clock;
  const auto engine = CHEEngine::CreateForTesting(clock);
  ASSERT_NE(engine->StateDetector(), nullptr);
  ASSERT_NE(engine->Patterns(), nullptr);
  ASSERT_NE(engine->ThresholdManager(), nullptr);
  EXPECT_EQ(engine->StateDetector()->GetCurrentState(), SystemState::UNKNOWN);
  EXPECT_EQ(engine->Patterns()->GetPatternCount(), 0u);
  EXPECT_EQ(engine->ThresholdManager()->GetStatistics().total, 0);
}

class CheEngineModelsDbTest : public testing::CheDbTest {
 protected:
  void Drain() { ASSERT_TRUE(queue()->WaitForDrain(10000)); }

  // EXPECT is used for the check since an ASSERT cannot stand in a function that returns a value.
  // Draining before the return means a test sees the database after the start-up writes.
  std::unique_ptr<CHEEngine> Initialized(const Clock& clock) {
    auto engine = CHEEngine::CreateForTesting(clock);
    EXPECT_TRUE(engine->Initialize(nullptr, db()));
    Drain();
    return engine;
  }
};

TEST_F(CheEngineModelsDbTest, InitializationLoadsTheSeededThresholds) {
  ManualClock clock;
  const auto engine = Initialized(clock);
  const ThresholdSet idle = engine->ThresholdManager()->GetThreshold("CPU", "utilization", SystemState::IDLE);
  EXPECT_EQ(idle.warning_threshold, 20);
  EXPECT_EQ(idle.critical_threshold, 40);
  EXPECT_EQ(LogLinesWith("[CHE] ??? Adaptive threshold manager initialized"), 1);
}

TEST_F(CheEngineModelsDbTest, StateHistorySaveStoresTheDetectedState) {
  ManualClock clock;
  const auto engine = Initialized(clock);
  // The clock moves before the metrics are built from it, so the detector sees a sample four
  // seconds later than the engine's start.
  clock.Advance(std::chrono::seconds(4));
  double confidence = 0.0;
  ASSERT_EQ(engine->StateDetector()->DetectState(StateMetrics(clock), confidence), SystemState::IDLE);
  ASSERT_TRUE(engine->SaveManager()->SaveStateHistory());
  Drain();
  EXPECT_EQ(Rows("SELECT detected_state, confidence FROM che_state_history"),
            (std::vector<std::vector<std::string>>{{"IDLE", "0.8"}}));
}

TEST_F(CheEngineModelsDbTest, PatternSaveStoresTheHourPattern) {
  // The zone must be set before Local runs. Summer time there begins on the last Sunday of March,
  // the 30th in 2025, so Monday the 24th is still on winter time.
  const vantorix::testing::ScopedTimeZone zone("EET-2EEST,M3.5.0/3,M10.5.0/4");
  ManualClock clock(Local(2025, 3, 24, 14, 10));
  const auto engine = Initialized(clock);
  for (int i = 0; i < 10; ++i) {
    StateMetrics m(clock);
    // The average 37.9 lands in band 30, so the band is rounded down; rounding to the nearest ten
    // would give 40 and another pattern id.
    m.cpu_usage = i < 5 ? 35.8 : 40.0;  // average 37.9
    engine->Patterns()->LearnFromMetrics(m, SystemState::WORKING);
  }
  ASSERT_TRUE(engine->SaveManager()->SavePatterns());
  EXPECT_EQ(Rows("SELECT pattern_type, hour_of_day, day_of_week, occurrence_count, confidence_score, description, "
                 "created_at FROM che_temporal_patterns WHERE pattern_id = 'hour_14_cpu_30'"),
            (std::vector<std::vector<std::string>>{
                {"daily", "14", "1", "1", "0.5", "Hour 14 CPU~30%", std::to_string(clock.UnixSeconds())}}));
  EXPECT_EQ(Rows("SELECT activity_name, sample_count, confidence_score FROM che_activity_patterns"),
            (std::vector<std::vector<std::string>>{{"UnknownActivity_0", "1", "0.35"}}));
}

TEST_F(CheEngineModelsDbTest, ThresholdSaveStoresEverySet) {
  ManualClock clock;
  const auto engine = Initialized(clock);
  engine->ThresholdManager()->GetThreshold("GPU", "temperature", SystemState::COMPILING);
  ASSERT_TRUE(engine->SaveManager()->SaveThresholds());
  Drain();
  EXPECT_EQ(Rows("SELECT warning_threshold, critical_threshold FROM che_adaptive_thresholds WHERE component_type = "
                 "'GPU' AND metric_name = 'temperature' AND system_state = 'COMPILING'"),
            (std::vector<std::vector<std::string>>{{"75.0", "85.0"}}));
  // The whole table is counted too, so a set lost or written twice shows up even when the row
  // above is right.
  EXPECT_EQ(Count("che_adaptive_thresholds"), 15);
}

}  // namespace
}  // namespace Vantorix::CHE
