// The disk failure predictor: the prediction of a SMART reading as a table of
// readings, the age risk and the hours-to-failure estimate.

#include "Core/che/failure_predictor.h"

#include <cmath>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace Vantorix::CHE {
namespace {

// Feeds hand-built SMART readings to the disk failure predictor and compares the probability,
// hours, texts and flags that come back. Reading builds an input, PredictionCase pairs it with the
// expected figures, and the first test runs that table through one const predictor. The later
// tests cover what the table leaves out: the wording of the actions, the cap for a very old drive,
// the model in the component id, and the two static helpers behind the figures. The tests share no
// state, so their order does not matter.
SMARTData Reading(std::int32_t reallocated, std::int32_t pending, std::int32_t uncorrectable, std::int32_t hours,
                  std::int32_t temperature, std::int32_t ssd_life = 0, std::string model = "") {
  SMARTData d;
  d.reallocated_sectors = reallocated;
  d.pending_sectors = pending;
  d.uncorrectable_errors = uncorrectable;
  d.power_on_hours = hours;
  d.temperature_celsius = temperature;
  // The default 0 stands for a drive that reports no life figure, so it must not be read as 0 %
  // left; the table contrasts it with a life of 3.
  d.ssd_life_left = ssd_life;
  d.device_model = std::move(model);
  return d;
}

// One row of the table. Flags that follow from other columns have none of their own: the loop
// derives them from probability, risk_factors and imminent.
struct PredictionCase {
  const char* name;
  SMARTData data;
  double probability;
  std::int32_t hours_to_failure;
  const char* mode;
  std::vector<std::string> risk_factors;
  std::vector<std::string> warnings;
  std::size_t preventive_actions;
  bool imminent;
};

TEST(FailurePredictorTest, PredictionsOfReadings) {
  // 4380 power-on hours: age risk 0.02, W = 1 - exp(-(0.0876)^1.5).
  const double w4380 = 1.0 - std::exp(-std::pow(4380.0 / 50000.0, 1.5));
  // Health after the age risk alone: 1 - 0.3 x 0.02 = 0.994. The last row multiplies W, about
  // 0.0256, by 2 - 0.994 = 1.006, which gives about 0.0257.
  const double h4380 = 1.0 - 0.3 * 0.02;
  // A critical count lifts the probability to 0.7 and a mere warning count to 0.3, even at zero
  // hours where W is 0. Hours depend on the health left: 60 reallocated sectors leave 1 - 60/100 =
  // 0.4, and at a rate of 0.1 that is 72 hours. An hours figure of 0 means that no estimate was
  // made.
  const PredictionCase cases[] = {
      {"all zero", Reading(0, 0, 0, 0, 0), 0.0, 0, "", {}, {}, 0, false},
      {"60 reallocated",
       Reading(60, 0, 0, 0, 30),
       0.7,
       72,
       "Bad sectors are increasing - mechanical failure likely",
       {"Critical reallocated sectors count: 60"},
       {"Elevated reallocated sectors"},
       2,
       false},
      // Each factor is clamped before the product: 150 reallocated and 100
      // pending leave no health at all, not 0.5.
      {"150 reallocated, 100 pending",
       Reading(150, 100, 0, 0, 0),
       0.7,
       1,
       "Bad sectors are increasing - mechanical failure likely",
       {"Critical reallocated sectors count: 150", "Critical pending sectors: 100"},
       {"Elevated reallocated sectors"},
       2,
       true},
      {"ssd life 0 is no figure", Reading(0, 0, 0, 0, 0, 0), 0.0, 0, "", {}, {}, 0, false},
      {"ssd life 3",
       Reading(0, 0, 0, 0, 0, 3),
       0.7,
       1,
       "SSD wear level critical - replacement needed",
       {"SSD life critically low: 3%"},
       {},
       2,
       true},
      {"50 C changes nothing", Reading(0, 0, 0, 0, 50), 0.0, 0, "", {}, {}, 0, false},
      {"60 C",
       Reading(0, 0, 0, 0, 60),
       0.0,
       0,
       "Temperature-related stress detected",
       {},
       {"High operating temperature"},
       0,
       false},
      {"11 pending",
       Reading(0, 11, 0, 0, 0),
       0.7,
       1632,
       "Pending sectors indicate potential data loss",
       {"Critical pending sectors: 11"},
       {},
       2,
       false},
      {"6 uncorrectable",
       Reading(0, 0, 6, 0, 0),
       0.7,
       720,
       "Uncorrectable errors - immediate backup required",
       {"Critical uncorrectable errors: 6"},
       {},
       2,
       false},
      {"10 reallocated",
       Reading(10, 0, 0, 0, 0),
       0.3,
       0,
       "Early signs of sector degradation",
       {},
       {"Elevated reallocated sectors"},
       0,
       false},
      {"4380 hours", Reading(0, 0, 0, 4380, 0), (2.0 - h4380) * w4380, 0, "", {}, {}, 0, false},
  };
  const FailurePredictor predictor;
  for (const PredictionCase& c : cases) {
    SCOPED_TRACE(c.name);
    const FailurePrediction p = predictor.PredictDiskFailure(c.data, "/");
    EXPECT_NEAR(p.failure_probability, c.probability, 1e-12);
    EXPECT_EQ(p.time_to_failure_hours, c.hours_to_failure);
    EXPECT_EQ(p.failure_mode, c.mode);
    EXPECT_EQ(p.risk_factors, c.risk_factors);
    EXPECT_EQ(p.warnings, c.warnings);
    EXPECT_EQ(p.preventive_actions.size(), c.preventive_actions);
    // The bound is exclusive: 10 reallocated sectors sit exactly at 0.3 and still get no action.
    EXPECT_EQ(p.primary_action.empty(), c.probability <= 0.3);
    EXPECT_EQ(p.imminent_failure, c.imminent);
    EXPECT_EQ(p.immediate_action_required, c.imminent);
    // Warnings alone do not set this flag: the 60 C row has a warning and a failure mode but no
    // risk factor.
    EXPECT_EQ(p.critical_threshold_exceeded, !c.risk_factors.empty());
    // A probability of 0.7 is not yet critical; the old drive further down, at 1.0, is.
    EXPECT_FALSE(p.is_critical);
    EXPECT_DOUBLE_EQ(p.confidence, 0.8);
    EXPECT_EQ(p.component_id, "/");
  }
}

TEST(FailurePredictorTest, SixtyReallocatedHasTheSlowestRateAndNoReplacement) {
  const FailurePrediction p = FailurePredictor().PredictDiskFailure(Reading(60, 0, 0, 0, 0), "sda");
  EXPECT_DOUBLE_EQ(p.degradation_rate, 0.1);
  // At 0.7 there are actions to take, but the list stops short of replacing the drive, which is
  // expected for the critical drive in the next test.
  EXPECT_EQ(p.primary_action, "Backup critical data immediately");
  EXPECT_EQ(p.preventive_actions,
            (std::vector<std::string>{"Run full disk diagnostics", "Check disk cables and connections"}));
}

TEST(FailurePredictorTest, AnOldFailingDriveIsCriticalAndNeverAboveOne) {
  // 120000 hours: W close to 1; no health left, so (2 - 0) x W is capped at 1.
  const FailurePrediction p = FailurePredictor().PredictDiskFailure(Reading(200, 0, 0, 120000, 0), "sdb");
  // Worked through: (120000 / 50000)^1.5 is about 3.72, so W is about 0.976 and the doubled value
  // 1.95 has to be cut to 1.
  EXPECT_DOUBLE_EQ(p.failure_probability, 1.0);
  EXPECT_TRUE(p.is_critical);
  EXPECT_EQ(p.preventive_actions.back(), "Replace drive as soon as possible");
  // Readings far past every threshold stay within 0..1 and, critical, at 0.7 or more.
  for (std::int32_t n : {51, 1000, 2147483647}) {
    // At 51 the pending and uncorrectable counts are already past values the table shows as
    // critical, 11 and 6. The largest 32-bit value checks that extreme counts do not break the
    // range.
    const FailurePrediction q = FailurePredictor().PredictDiskFailure(Reading(n, n, n, n, n, n), "sdc");
    EXPECT_LE(q.failure_probability, 1.0) << n;
    EXPECT_GE(q.failure_probability, 0.7) << n;
  }
}

TEST(FailurePredictorTest, TheModelNamesTheComponent) {
  EXPECT_EQ(FailurePredictor().PredictDiskFailure(Reading(0, 0, 0, 0, 0, 0, "X"), "C:").component_id, "C: (X)");
}

TEST(FailurePredictorTest, AgeRiskAndHoursToFailure) {
  // A new drive carries a higher age risk than one of 4380 hours, yet the all-zero reading still
  // predicts 0, because W is 0 at zero hours and the product vanishes.
  EXPECT_DOUBLE_EQ(FailurePredictor::AgeRiskFactor(0), 0.1);
  EXPECT_NEAR(FailurePredictor::AgeRiskFactor(4380), 0.02, 1e-15);
  EXPECT_DOUBLE_EQ(FailurePredictor::AgeRiskFactor(40000), 0.02);
  EXPECT_NEAR(FailurePredictor::AgeRiskFactor(87600), 0.02 + 0.8, 1e-12);

  // A rate of zero or below, or a health of 0 or above 1, gives the fallback of 720 hours, which
  // also avoids dividing by zero. Usable figures stay between 1 hour, as for a health of 0.1, and
  // 17520 hours, two years, as for a rate of 0.0001.
  struct Case {
    double health, rate;
    std::int32_t hours;
  } const cases[] = {
      {0.5, 0.0, 720}, {0.0, 0.1, 720}, {1.1, 0.1, 720}, {0.4, 0.1, 72},   {1.0, 0.0001, 17520},
      {1.0, 0.9, 43},  {0.1, 0.1, 1},   {0.2, 0.5, 4},   {0.5, -1.0, 720},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(FailurePredictor::EstimateHoursToFailure(c.health, c.rate), c.hours) << c.health << " " << c.rate;
  }
}

}  // namespace
}  // namespace Vantorix::CHE
