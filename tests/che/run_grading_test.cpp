// How the periodic runs grade the analyses' answers: nothing, log records,
// potential anomalies or reports, with their fields, for the bottleneck,
// failure and degradation runs.

#include <string>
#include <variant>
#include <vector>

#include <gtest/gtest.h>

#include "Core/che/che_analysis_grading.h"

namespace Vantorix::CHE {
namespace {

using Potential = PotentialAnomaly;
using Report = AnomalyReport;
using Strings = std::vector<std::string>;

// Feeds hand-built analysis results to the grading functions and checks the RunGrade each one
// returns. The builders here and further down fill a bottleneck, a health report or a failure
// forecast, and the tests vary the numbers that decide the grade. A grade carries a found flag,
// log lines and a list of findings, each of them either a potential anomaly or a full report, so
// the tests establish which kind came back before reading its fields. Inputs sit on or just beside
// the band limits, which makes a moved limit or a swapped comparison show up.
BottleneckAnalysis Cpu(double severity) {
  BottleneckAnalysis a;
  a.bottleneck_type = static_cast<std::int32_t>(BottleneckType::CPU);
  a.component = "CPU";
  a.severity = severity;
  a.recommendation = "Close something";
  a.contributing_factors = {"High CPU utilization"};
  return a;
}

// The time is passed into the grading functions rather than read there, so a finding's timestamp
// can be compared exactly.
constexpr std::int64_t kNow = 1'700'000'000;

TEST(RunGradingTest, BottleneckSeverityBands) {
  struct Case {
    double severity;
    const char* kind;  // "", "potential" or "report"
    const char* severity_text;
    const char* description;
    double threshold;
  };
  // The rows fix which side each limit belongs to: 50 still gives nothing, 70 is still moderate
  // and 85 is already a report. Between 70 and 85 the threshold stays 0.85 while the severity text
  // rises from notice at 70.5 to warning at 84.9.
  const Case cases[] = {
      {50, "", "", "", 0},
      {50.5, "potential", "low", "[BOTTLENECK ANALYZER] CPU showing moderate bottleneck: 50.5% severity", 0.7},
      {70, "potential", "low", "[BOTTLENECK ANALYZER] CPU showing moderate bottleneck: 70.0% severity", 0.7},
      {70.5, "potential", "notice", "[EARLY WARNING] [BOTTLENECK ANALYZER] System bottleneck detected in CPU", 0.85},
      {84.9, "potential", "warning", "[EARLY WARNING] [BOTTLENECK ANALYZER] System bottleneck detected in CPU", 0.85},
      {85, "report", "warning", "[BOTTLENECK ANALYZER] System bottleneck detected in CPU", 0},
      {95, "report", "critical", "[BOTTLENECK ANALYZER] System bottleneck detected in CPU", 0},
  };
  for (const Case& c : cases) {
    const RunGrade g = GradeBottleneck(Cpu(c.severity), 0.6, kNow);
    // Emptiness is tested first because findings[0] on an empty vector is undefined behaviour.
    const std::string kind = g.findings.empty()                                 ? ""
                             : std::holds_alternative<Potential>(g.findings[0]) ? "potential"
                                                                                : "report";
    EXPECT_EQ(kind, c.kind) << c.severity;
    EXPECT_EQ(g.found, !kind.empty()) << c.severity;
    if (kind.empty()) continue;
    ASSERT_EQ(g.findings.size(), 1u);
    if (kind == "potential") {
      const Potential& p = std::get<Potential>(g.findings[0]);
      EXPECT_EQ(p.source, "BOTTLENECK_ANALYZER");
      EXPECT_EQ(p.component_type, "CPU");
      EXPECT_EQ(p.component_id, "CPU");
      EXPECT_EQ(p.severity, c.severity_text) << c.severity;
      EXPECT_EQ(p.description, c.description) << c.severity;
      // Severity is a percentage and the score a fraction: 50.5 becomes 0.505.
      EXPECT_DOUBLE_EQ(p.score, c.severity / 100);
      EXPECT_DOUBLE_EQ(p.threshold, c.threshold);
      // The margin is the distance still left to the threshold: 84.9 gives 0.85 - 0.849 = 0.001,
      // while 50.5 gives 0.7 - 0.505 = 0.195.
      EXPECT_DOUBLE_EQ(p.margin, c.threshold - c.severity / 100);
      EXPECT_EQ(p.timestamp, kNow);
      // With start position 0, rfind can match only at the beginning, so this is a prefix test;
      // the rest of the id is left open.
      EXPECT_EQ(p.anomaly_id.rfind("CHE_", 0), 0u);
      // Moderate: nine tenths of the learning confidence and the advice; severe: the whole, and the causes.
      const bool moderate = c.severity <= 70;
      // 0.54 is 0.9 * 0.6, the confidence passed to GradeBottleneck.
      EXPECT_DOUBLE_EQ(p.confidence, moderate ? 0.54 : 0.6) << c.severity;
      EXPECT_EQ(p.signals, moderate ? Strings{"Close something"} : Strings{"High CPU utilization"}) << c.severity;
      EXPECT_EQ(g.log, moderate ? Strings{"[CHE Early Warning] " + p.description} : Strings{}) << c.severity;
    } else {
      const Report& r = std::get<Report>(g.findings[0]);
      EXPECT_EQ(r.severity, c.severity_text);
      EXPECT_EQ(r.description, c.description);
      EXPECT_DOUBLE_EQ(r.confidence, 0.6);
      EXPECT_EQ(r.recommendation, "Close something");
      EXPECT_EQ(r.signals, Strings{"High CPU utilization"});
    }
  }
  // 60 lies in the moderate band, where the advice is the single signal. With the advice empty the
  // list must be empty too, not hold one empty string.
  BottleneckAnalysis plain = Cpu(60);
  plain.recommendation.clear();
  EXPECT_TRUE(std::get<Potential>(GradeBottleneck(plain, 0.6, kNow).findings[0]).signals.empty());
}

SystemHealthReport Health(double overall, Strings degrading = {}) {
  SystemHealthReport r;
  r.overall_health = overall;
  r.degrading_components = std::move(degrading);
  return r;
}

TEST(RunGradingTest, HealthBands) {
  // 85 itself still counts as healthy; the first finding appears just below it.
  EXPECT_TRUE(GradeHealthReport(Health(85), kNow).findings.empty());
  EXPECT_FALSE(GradeHealthReport(Health(85), kNow).found);

  const RunGrade notice = GradeHealthReport(Health(84.9), kNow);
  ASSERT_EQ(notice.findings.size(), 1u);
  const Potential& p = std::get<Potential>(notice.findings[0]);
  EXPECT_EQ(p.source, "DEGRADATION_SCORER");
  EXPECT_EQ(p.component_type, "System");
  EXPECT_EQ(p.description, "[DEGRADATION SCORER] System showing signs of degradation: 84.9% health remaining");
  // The score is the share of health lost, here 0.151 for 84.9.
  EXPECT_DOUBLE_EQ(p.score, (100 - 84.9) / 100);
  EXPECT_DOUBLE_EQ(p.confidence, 0.7);
  EXPECT_DOUBLE_EQ(p.threshold, 0.3);
  EXPECT_EQ(p.severity, "notice");
  // The signal cuts the figure to whole percent, 84.9 to 84, whereas the description keeps one
  // decimal.
  EXPECT_EQ(p.signals, Strings{"System health: 84%"});

  // From 60 up to 70 the report is also a potential anomaly (the steps'
  // rule: at least 60), 69.9 included; below 60 only the report.
  const RunGrade moderate = GradeHealthReport(Health(69.9), kNow);
  ASSERT_EQ(moderate.findings.size(), 2u);
  EXPECT_EQ(GradeHealthReport(Health(59.9), kNow).findings.size(), 1u);
  // The order of the two findings matters: the report comes first and the potential anomaly
  // second. std::get throws if the variant holds the other type.
  const Report& r = std::get<Report>(moderate.findings[0]);
  EXPECT_EQ(r.description, "[DEGRADATION SCORER] System health degradation detected");
  EXPECT_EQ(r.recommendation, "Check component health metrics");
  // Compared with a tolerance because 69.9 / 100 and 0.699 need not round to the same double.
  EXPECT_NEAR(r.score, 1 - 0.699, 1e-12);
  EXPECT_DOUBLE_EQ(r.confidence, 0.8);
  EXPECT_TRUE(r.signals.empty());
  EXPECT_EQ(moderate.log_before, Strings{"[DEGRADATION SCORER] Moderate degradation detected: 69.9% health"});

  const RunGrade sixty = GradeHealthReport(Health(60), kNow);
  ASSERT_EQ(sixty.findings.size(), 2u);
  const Potential& early = std::get<Potential>(sixty.findings[1]);
  // Both findings describe one event, so they share one id.
  EXPECT_EQ(early.anomaly_id, std::get<Report>(sixty.findings[0]).anomaly_id);
  EXPECT_EQ(early.description, "[EARLY WARNING] [DEGRADATION SCORER] System health degradation detected");
  EXPECT_DOUBLE_EQ(early.threshold, 0.6);
  // Health 60 scores 0.4, which leaves 0.2 to the threshold of 0.6.
  EXPECT_DOUBLE_EQ(early.margin, 0.6 - 0.4);
  EXPECT_TRUE(early.signals.empty());

  const RunGrade critical = GradeHealthReport(Health(49.9, {"CPU", "Thermal"}), kNow);
  ASSERT_EQ(critical.findings.size(), 1u);
  const Report& c = std::get<Report>(critical.findings[0]);
  EXPECT_EQ(c.severity, "critical");
  EXPECT_EQ(c.description, "[CRITICAL] Severe system degradation detected");
  EXPECT_EQ(c.recommendation, "Immediate maintenance required");
  EXPECT_DOUBLE_EQ(c.confidence, 0.9);
  // The component lines stand between their count and the verdict, in the order given. The
  // parentheses around the list keep the macro from splitting it at its commas.
  EXPECT_EQ(critical.log_before, (Strings{"[DEGRADATION SCORER] Detected 2 degrading components", "  - CPU",
                                          "  - Thermal", "[DEGRADATION SCORER] CRITICAL: System health at 49.9%!"}));
}

// Builds a forecast with four risk factors, one more than an early-signs finding may carry, so
// that the cut to three is visible.
FailurePrediction Forecast(double p, double k, std::int32_t hours) {
  FailurePrediction f;
  f.component_id = "CPU";
  f.failure_probability = p;
  f.confidence = k;
  f.time_to_failure_hours = hours;
  f.risk_factors = {"r1", "r2", "r3", "r4"};
  f.warnings = {"w1"};
  f.preventive_actions = {"a1"};
  f.primary_action = "Clean the fan";
  return f;
}

TEST(RunGradingTest, FailureForecastProbabilityAndConfidenceBandsAndTheLevelAndHorizonOfAStrongFinding) {
  struct Case {
    double p;
    double k;
    std::int32_t hours;
    const char* kind;  // "", "log", "signs", "early" or "alert"
    const char* description;
    const char* severity;
  };
  // Neighbouring rows change one input to show what decides. At 0.5 and 100 hours, confidence 0.6
  // gives signs but 0.5 only a log line; at 0.65, confidence 0.7 lifts signs to early. At 0.7/0.7,
  // shortening 100 hours to 10 turns early into alert, and 0.85 is an alert even at 5000 hours.
  const Case cases[] = {
      {0.2, 0.9, 720, "", "", ""},
      {0.3, 0.5, 720, "log", "[CHE Learning] CPU showing minor deviation (prob=30.0%, conf=50.0%) - monitoring only",
       ""},
      {0.65, 0.6, 720, "signs", "[FAILURE PREDICTOR] CPU showing early warning signs: 65.0% failure risk", "medium"},
      {0.5, 0.6, 100, "signs",
       "[FAILURE PREDICTOR] CPU showing early warning signs: 50.0% failure risk (estimated 100 hours)", "medium"},
      {0.5, 0.5, 100, "log", "[CHE Learning] CPU showing minor deviation (prob=50.0%, conf=50.0%) - monitoring only",
       ""},
      {0.7, 0.7, 100, "early", "[EARLY WARNING (< 1 week)] CPU failure risk: < 1 week", "warning"},
      {0.65, 0.7, 500, "early", "[EARLY WARNING (< 1 week)] CPU failure risk: 2-4 weeks", "warning"},
      {0.7, 0.7, 10, "alert", "[IMMINENT (< 24 hours)] CPU failure risk: < 1 week", "critical"},
      {0.75, 0.7, 0, "alert", "[IMMINENT (< 24 hours)] CPU significant degradation detected", "critical"},
      {0.85, 0.7, 5000, "alert", "[HIGH RISK] CPU long-term degradation trend", "critical"},
      {0.65, 0.7, 3000, "early", "[EARLY WARNING (< 1 week)] CPU degradation: 3-6 months", "warning"},
  };
  for (const Case& c : cases) {
    const RunGrade g = GradeFailureForecast("CPU", Forecast(c.p, c.k, c.hours), kNow);
    // The rows have no names, so the three inputs identify a failing one.
    const std::string what = std::to_string(c.p) + "/" + std::to_string(c.k) + "/" + std::to_string(c.hours);
    const std::string kind = c.kind;
    // A deviation that is merely logged does not count as found.
    EXPECT_EQ(g.found, kind == "signs" || kind == "early" || kind == "alert") << what;
    if (kind.empty() || kind == "log") {
      EXPECT_TRUE(g.findings.empty()) << what;
      EXPECT_EQ(g.log, kind.empty() ? Strings{} : Strings{c.description}) << what;
      continue;
    }
    ASSERT_EQ(g.findings.size(), 1u) << what;
    if (kind == "alert") {
      const auto& r = std::get<Report>(g.findings[0]);
      EXPECT_EQ(r.description, c.description) << what;
      EXPECT_EQ(r.severity, c.severity) << what;
      EXPECT_EQ(r.recommendation, "Clean the fan");
      // A report carries all the risk factors uncut, then the warnings and the preventive actions,
      // each with its prefix.
      EXPECT_EQ(r.signals, (Strings{"r1", "r2", "r3", "r4", "WARNING: w1", "???? a1"}));
      EXPECT_EQ(g.log.front(), std::string("\n[CHE ALERT CREATED] ") + c.description);
      continue;
    }
    const auto& a = std::get<Potential>(g.findings[0]);
    EXPECT_EQ(a.source, "FAILURE_PREDICTOR");
    EXPECT_EQ(a.description, c.description) << what;
    EXPECT_EQ(a.severity, c.severity) << what;
    EXPECT_DOUBLE_EQ(a.score, c.p);
    EXPECT_DOUBLE_EQ(a.confidence, c.k);
    EXPECT_DOUBLE_EQ(a.threshold, 0.6);
    // The margin goes negative once the probability passes 0.6: 0.65 gives -0.05, while 0.5 gives
    // 0.1.
    EXPECT_DOUBLE_EQ(a.margin, 0.6 - c.p);
    if (kind == "signs") {
      EXPECT_EQ(a.signals, (Strings{"r1", "r2", "r3"})) << "never more than three";
      EXPECT_EQ(g.log, Strings{"[CHE Early Warning] " + a.description});
    } else {
      // Four risk factors, one warning and one action: the cut to three applies to signs, not to
      // this stronger level.
      EXPECT_EQ(a.signals.size(), 6u);
      EXPECT_EQ(g.log.size(), 4u);
      EXPECT_EQ(g.log[0], std::string("\n[CHE EARLY WARNING] ") + c.description);
    }
  }
}

}  // namespace
}  // namespace Vantorix::CHE
