// The engine's inputs beside the metric stream: per-process samples, checked
// against the process's own earlier loads, and drives' SMART readings, which
// count only past the first learning phase.

#include <chrono>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "Core/che/che_engine.h"
#include "Core/che/detector_signals.h"
#include "support/che_db_test.h"

namespace Vantorix::CHE {
namespace {

using namespace std::chrono_literals;

std::vector<CHEEngine::PotentialAnomaly> Of(const std::vector<CHEEngine::PotentialAnomaly>& all,
                                            const std::string& component_id) {
  std::vector<CHEEngine::PotentialAnomaly> out;
  for (const auto& a : all) {
    if (a.component_id == component_id) out.push_back(a);
  }
  return out;
}

class CheEngineProcessAnalysisTest : public testing::CheDbTest {
 protected:
  ManualClock clock_;
  std::unique_ptr<CHEEngine> engine_ = CHEEngine::CreateForTesting(clock_);
};

TEST_F(CheEngineProcessAnalysisTest, AStoppedEngineKeepsNothing) {
  for (int i = 0; i < 20; ++i) engine_->ProcessProcessData("game.exe", "", 50, 1, 0, 0, 90);
  EXPECT_EQ(engine_->FindCulpritProcess(), "");
  EXPECT_EQ(engine_->GetStatistics().totalBehavioralSignatures, 0);
  EXPECT_EQ(engine_->GetBehavioralSignaturesJson(20), "");
  EXPECT_EQ(LogLinesWith("[ANOMALY DETECT] Process check"), 0);
}

TEST_F(CheEngineProcessAnalysisTest, TheWorkersOfOneFeedAreOneSamplingTime) {
  ASSERT_TRUE(engine_->Start());
  // The processor at 98 %: a quarter of it is 24.5 %. Ten shell loops take
  // 6.5 % each, a bystander 20 %; the clock moves on between the calls, as
  // the real one does.
  CHEEngine::TelemetryBatch batch;
  batch.metrics = {{"CPU", "Overall", "utilization_percent", 98}};
  engine_->ProcessTelemetryBatch(batch);
  ASSERT_TRUE(engine_->WaitUntilDrained(60s));
  for (int feed = 0; feed < 2; ++feed) {
    for (int i = 0; i < 10; ++i) {
      engine_->ProcessProcessData("sh", "", 6.5, 1, 0, 0, 0);
      clock_.Advance(1ms);
    }
    engine_->ProcessProcessData("test_program", "", 20, 10, 0, 0, 0);
    engine_->ProcessTelemetryBatch(batch);  // the feed is complete
    ASSERT_TRUE(engine_->WaitUntilDrained(60s));
    clock_.Advance(5s);
  }
  EXPECT_EQ(engine_->FindCulpritProcess(CHEEngine::CulpritResource::kCpu), "sh");
  engine_->Stop();
}

TEST_F(CheEngineProcessAnalysisTest, AJumpInAProcessLoadIsSeenAgainstItsOwnHistory) {
  ASSERT_TRUE(engine_->Start());
  struct Case {
    const char* name;
    double last;        // after ten samples at 10 % (+- spread, alternating)
    const char* found;  // "none", a potential anomaly's source, or "report"
    double score;
    double spread = 0;
  } const cases[] = {
      {"steady", 10, "none", 0},
      {"slight", 14, "none", 0},                // change 0.4
      {"rising", 16, "LSTM_AUTOENCODER", 0.6},  // change 0.6
      {"jumping", 18, "report", 0.8},           // change 0.8
      // Change 8, limited to 1, and a z-score far past 3: three figures of
      // one reading, still one signal.
      {"hog", 90, "report", 1.0, 1},
  };
  for (const Case& c : cases) {
    for (int i = 0; i < 10; ++i) {
      engine_->ProcessProcessData(c.name, "/usr/bin/x", 10 + (i % 2 ? c.spread : -c.spread), 100, 1, 1, 0);
    }
    engine_->ProcessProcessData(c.name, "/usr/bin/x", c.last, 100, 1, 1, 0);
  }
  const auto potentials = engine_->GetPotentialAnomalies();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string found = c.found;
    const auto kept = Of(potentials, c.name);
    // Every score above 0.5 is logged as a process anomaly.
    EXPECT_EQ(LogLinesWith(std::string("[ANOMALY ALERT] Process: ") + c.name), c.score > 0.5 ? 1 : 0);
    if (found != "LSTM_AUTOENCODER") {
      EXPECT_TRUE(kept.empty());
      continue;
    }
    ASSERT_EQ(kept.size(), 1u);
    EXPECT_EQ(kept[0].source, found);
    EXPECT_NEAR(kept[0].score, c.score, 1e-6);
    EXPECT_EQ(kept[0].component_type, "Process");
    EXPECT_EQ(kept[0].description, std::string("High resource usage anomaly for process ") + c.name);
  }
  EXPECT_EQ(LogLinesWith("[ANOMALY ALERT] Score: 1"), 1);  // the hog's change of 8
  // A report has no signals, so the alert gate stops it: no alert, nothing
  // proposed.
  EXPECT_TRUE(engine_->GetAlertHistory().empty());
  EXPECT_TRUE(engine_->DecisionManagerForTesting().GetActiveAlarms().empty());
  // The samples became signatures, which the signature JSON lists.
  EXPECT_EQ(engine_->GetStatistics().totalBehavioralSignatures, 5);
  const std::string json = engine_->GetBehavioralSignaturesJson(20);
  EXPECT_NE(json.find("{\"process_name\":\"hog\",\"process_path\":\"/usr/bin/x\",\"avg_cpu_usage\":17.2727,"),
            std::string::npos)
      << json;  // (10 x 10 + 90) / 11
  engine_->Stop();
}

TEST(CheClassifierTest, AtMostItsCapOfFedKeysTheStalestDroppedFirst) {
  AnomalyDetector detector;
  for (const char* key : {"p0", "old"}) {
    detector.RecordValue(key, 10);
    detector.RecordValue(key, 10);
  }
  for (std::size_t i = 1; detector.KeyCount() < AnomalyDetector::kMaxKeys; ++i) {
    detector.RecordValue("p" + std::to_string(i), 1);
  }
  detector.RecordValue("old", 10);  // fed again: p0 is now the stalest
  detector.RecordValue("new", 1);
  EXPECT_EQ(detector.KeyCount(), AnomalyDetector::kMaxKeys);
  EXPECT_EQ(detector.ClassifyDeviation("p0", 30).type, "normal");  // dropped
  EXPECT_EQ(detector.ClassifyDeviation("old", 30).type, "sudden_change");
  // Readings that are not finite are not kept.
  detector.RecordValue("nan", std::numeric_limits<double>::quiet_NaN());
  detector.RecordValue("new", std::numeric_limits<double>::infinity());
  EXPECT_EQ(detector.KeyCount(), AnomalyDetector::kMaxKeys);
  detector.RecordValue("new", 1);
  EXPECT_EQ(detector.ClassifyDeviation("new", 2).type, "sudden_change");  // from 1 and 1, not inf
}

class CheEngineSmartTest : public testing::CheDbTest {
 protected:
  std::unique_ptr<CHEEngine> Running(int phase) {
    if (phase > 0) {
      EXPECT_TRUE(db()->ExecuteSQL("INSERT OR REPLACE INTO che_learning_progress (phase_number, phase_name, "
                                   "samples_collected, samples_required) VALUES (" +
                                   std::to_string(phase) + ", 'p', 600, 2000)")
                      .success);
    }
    auto engine = CHEEngine::CreateForTesting(clock_);
    EXPECT_TRUE(engine->Initialize(nullptr, db()));
    EXPECT_TRUE(engine->Start());
    EXPECT_EQ(engine->GetLearningPhase(), phase);
    return engine;
  }

  ManualClock clock_;
};

TEST_F(CheEngineSmartTest, TheFirstPhaseIgnoresEvenAFailingDrive) {
  const auto engine = Running(0);
  engine->ProcessSMARTData("sda", 500, 100, 50, 0, 60000, 10, 70);
  EXPECT_TRUE(engine->GetPotentialAnomalies().empty());
  EXPECT_TRUE(engine->GetAlertHistory().empty());
  EXPECT_EQ(LogLinesWith("SMART values:"), 0);
  engine->Stop();
}

TEST_F(CheEngineSmartTest, ReadingsPastTheFirstPhase) {
  const auto engine = Running(1);
  struct Reading {
    const char* drive;
    int reallocated, pending, hours, temperature;
  } const readings[] = {
      {"zero", 0, 0, 0, 30},      // health 1: nothing but the figures
      {"aged", 0, 0, 30000, 30},  // p 0.37: the warning only, no information record
      {"old", 0, 0, 50000, 30},   // p 0.64: an early warning
      {"sda", 60, 0, 0, 30},      // p 0.7 from the critical floor, confidence 0.8: an alert
  };
  for (const Reading& r : readings) {
    engine->ProcessSMARTData(r.drive, r.reallocated, r.pending, 0, 0, r.hours, 0, r.temperature);
  }
  for (const Reading& r : readings) {
    EXPECT_EQ(LogLinesWith(std::string("[CHE DEBUG] Disk ") + r.drive + " SMART values:"), 1) << r.drive;
  }
  EXPECT_EQ(LogLinesWith("[CHE DISK WARNING] Drive: zero"), 0);
  EXPECT_EQ(LogLinesWith("[CHE DISK WARNING] Drive: aged"), 1);
  EXPECT_EQ(LogLinesWith("[CHE DISK INFO] Drive aged"), 0);
  EXPECT_EQ(LogLinesWith("[CHE DISK INFO] Drive old has 50000 power-on hours (5.70776 years)"), 1);
  EXPECT_EQ(LogLinesWith("[CHE ALERT] Created disk health alert for aged"), 0);
  EXPECT_EQ(LogLinesWith("[CHE ALERT] Created disk health alert for old with 63.5913% failure risk"), 1);
  EXPECT_EQ(LogLinesWith("[CHE ALERT] Created disk health alert for sda with 70% failure risk"), 1);

  const auto potentials = engine->GetPotentialAnomalies();
  const auto old = Of(potentials, "old");
  ASSERT_EQ(old.size(), 1u);
  EXPECT_EQ(old[0].source, "DISK_PREDICTOR");
  EXPECT_EQ(old[0].component_type, "Disk old");
  EXPECT_EQ(old[0].severity, "high");
  EXPECT_EQ(old[0].description.rfind("[EARLY WARNING] Disk failure risk detected for old: ", 0), 0u);
  EXPECT_EQ(old[0].signals,
            (std::vector<std::string>{"Power-on hours: 50000", "Reallocated sectors: 0", "Pending sectors: 0"}));
  EXPECT_TRUE(Of(potentials, "sda").empty());

  // The report passed the alert gate (the early warning may follow it
  // through the alert pipeline).
  int sda_alerts = 0;
  for (const auto& alert : engine->GetAlertHistory()) {
    if (alert.component_type == "Disk sda" && alert.component_id == "sda") ++sda_alerts;
  }
  EXPECT_EQ(sda_alerts, 1);
  engine->Stop();
}

TEST_F(CheEngineSmartTest, SectorCountsThatLeaveZeroAreAbnormal) {
  const auto engine = Running(1);
  engine->ProcessSMARTData("sdb", 0, 0, 0, 0, 100, 1, 30);
  engine->ProcessSMARTData("sdb", 0, 0, 0, 0, 100, 1, 30);
  EXPECT_EQ(LogLinesWith("[CHE] Disk sdb has"), 0);
  engine->ProcessSMARTData("sdb", 3, 2, 0, 0, 100, 1, 30);
  EXPECT_EQ(LogLinesWith("[CHE] Disk sdb has abnormal reallocated sectors: 3"), 1);
  EXPECT_EQ(LogLinesWith("[CHE] Disk sdb has pending sectors: 2"), 1);
  engine->Stop();
}

}  // namespace
}  // namespace Vantorix::CHE
