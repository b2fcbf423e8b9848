// The findings of the per-process load check and of a drive's failure
// prediction, as tables of scores and probabilities.

#include "Core/che/anomaly_findings.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace Vantorix::CHE {
namespace {

// Runs tables of scores and probabilities through the two finding builders and checks which
// outcome comes back: nothing, a potential anomaly, or a report. A potential anomaly carries the
// threshold it was measured against and its margin, threshold minus score; a report carries no
// margin to check. The rows sit on and just beside the cut-offs, so a change from "above" to "at
// or above" in a builder shows up here. The builders get the id and timestamp from the caller, so
// no engine or clock is needed.
TEST(AnomalyFindingsTest, ScoresOfAProcessCheck) {
  struct Case {
    double score;
    const char* kind;  // "none", a potential anomaly's source, or "report"
    const char* severity;
    // Distance to the next step up: 0.5 - score for "Behavioral" and 0.75 - score for
    // "LSTM_AUTOENCODER". A score of 0.5 still belongs to the lower band with margin 0, while 0.75
    // is already a report.
    double margin;
  } const cases[] = {
      {0.0, "none", "", 0},
      {0.1, "none", "", 0},
      {0.1000001, "Behavioral", "low", 0.3999999},
      {0.4, "Behavioral", "low", 0.1},
      {0.41, "Behavioral", "medium", 0.09},
      {0.5, "Behavioral", "medium", 0.0},
      {0.5000001, "LSTM_AUTOENCODER", "medium", 0.2499999},
      {0.7499999, "LSTM_AUTOENCODER", "medium", 0.0000001},
      {0.75, "report", "medium", 0},
      {0.85, "report", "medium", 0},
      {0.86, "report", "high", 0},
      {1.0, "report", "high", 0},
  };
  DeviationResult deviation;
  deviation.type = "sudden_change";
  deviation.details = {"Change rate: 80.000000%"};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.score);
    const AnomalyFinding f = BuildProcessFinding("game.exe", deviation, c.score, "CHE_1", 1700000000);
    // The report is looked at first, so a finding that held both would read as "report" here; the
    // check two lines down catches that case.
    const std::string kind = f.report ? "report" : f.potential ? f.potential->source : "none";
    EXPECT_EQ(kind, c.kind);
    EXPECT_FALSE(f.report && f.potential);
    if (f.potential) {
      EXPECT_EQ(f.potential->severity, c.severity);
      // Compared with a tolerance because differences such as 0.5 - 0.4 are not exact in binary
      // floating point.
      EXPECT_NEAR(f.potential->margin, c.margin, 1e-9);
      EXPECT_EQ(f.potential->component_type, "Process");
      EXPECT_EQ(f.potential->component_id, "game.exe");
      EXPECT_EQ(f.potential->anomaly_id, "CHE_1");
      EXPECT_EQ(f.potential->timestamp, 1700000000);
      EXPECT_DOUBLE_EQ(f.potential->confidence, c.score);
      EXPECT_FALSE(f.potential->rising);
      if (kind == "Behavioral") {
        EXPECT_EQ(f.potential->description, "Elevated resource usage for game.exe (sudden_change)");
        EXPECT_EQ(f.potential->signals, deviation.details);
        EXPECT_DOUBLE_EQ(f.potential->threshold, 0.5);
      } else {
        EXPECT_EQ(f.potential->description, "High resource usage anomaly for process game.exe");
        EXPECT_EQ(f.potential->signals, deviation.details);
        EXPECT_DOUBLE_EQ(f.potential->threshold, 0.75);
      }
    }
    if (f.report) {
      EXPECT_EQ(f.report->severity, c.severity);
      EXPECT_EQ(f.report->description, "High resource usage anomaly for process game.exe");
      EXPECT_TRUE(f.report->signals.empty());  // one reading: the alert gate stops it
      EXPECT_DOUBLE_EQ(f.report->score, c.score);
    }
  }
}

// Probability picks the severity, and probability and confidence together pick the outcome. A
// probability of 0.5 still gives nothing, and 0.7 is enough for a report at confidence 0.8.
TEST(AnomalyFindingsTest, ProbabilitiesOfADrive) {
  struct Case {
    double p, confidence;
    const char* kind;
    const char* severity;
    // The margin is 0.7 - p, so it turns negative when a high probability is held back by low
    // confidence: 0.95 at confidence 0.6 stays a potential anomaly with 0.7 - 0.95 = -0.25.
    double margin;
  } const cases[] = {
      {0.3, 0.8, "none", "", 0},
      {0.5, 0.8, "none", "", 0},
      {0.65, 0.8, "DISK_PREDICTOR", "high", 0.05},
      {0.55, 0.8, "DISK_PREDICTOR", "medium", 0.15},
      {0.7, 0.8, "report", "high", 0},
      {0.95, 0.8, "report", "critical", 0},
      {0.95, 0.6, "DISK_PREDICTOR", "critical", -0.25},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.p << " " << c.confidence);
    FailurePrediction prediction;
    prediction.component_id = "sda";
    prediction.failure_probability = c.p;
    prediction.confidence = c.confidence;
    prediction.failure_mode = "Bad sectors are increasing - mechanical failure likely";
    prediction.primary_action = "Backup critical data immediately";
    // The three counts differ from each other, so swapping two of these arguments would show in
    // the signal texts.
    const AnomalyFinding f = BuildDiskFinding("sda", prediction, 1200, 60, 2, "CHE_2", 1700000000);
    const std::string kind = f.report ? "report" : f.potential ? f.potential->source : "none";
    EXPECT_EQ(kind, c.kind);
    const std::vector<std::string> signals = {"Power-on hours: 1200", "Reallocated sectors: 60", "Pending sectors: 2"};
    const std::string description = "Disk failure risk detected for sda: " + prediction.failure_mode;
    if (f.report) {
      EXPECT_EQ(f.report->component_type, "Disk sda");
      EXPECT_EQ(f.report->severity, c.severity);
      EXPECT_EQ(f.report->signals, signals);
      EXPECT_EQ(f.report->description, description);
      EXPECT_EQ(f.report->recommendation, prediction.primary_action);
    }
    if (f.potential) {
      EXPECT_EQ(f.potential->component_type, "Disk sda");
      EXPECT_EQ(f.potential->severity, c.severity);
      EXPECT_EQ(f.potential->signals, signals);
      // Both outcomes share one description; the potential anomaly differs by its prefix.
      EXPECT_EQ(f.potential->description, "[EARLY WARNING] " + description);
      EXPECT_NEAR(f.potential->margin, c.margin, 1e-12);
      EXPECT_DOUBLE_EQ(f.potential->threshold, 0.7);
    }
  }
}

}  // namespace
}  // namespace Vantorix::CHE
