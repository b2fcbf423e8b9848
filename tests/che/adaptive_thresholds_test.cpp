// Adaptive thresholds: the built-in table, the load over it from a real
// che_adaptive_thresholds (the schema's seeded rows included), bound queued
// saves, cloud priors with their range checks, and the statistics.

#include "Core/che/adaptive_thresholds.h"

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/che_db_test.h"

namespace Vantorix::CHE {
namespace {

// Every ordered comparison with NaN is false, so a check like "critical below warning" alone would
// let it through; the prior cases feed it to each side in turn.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// Runs without a database, so each answer comes from the built-in table alone.
TEST(AdaptiveThresholdDefaultsTest, BuiltInTable) {
  struct Case {
    const char* component;
    const char* metric;
    SystemState state;
    double warning, critical;
  };
  // Two fallbacks show here: a metric the table lacks gives 0 / 0 for CPU, GPU and Memory, while a
  // component it lacks gives 75 / 90. Names are matched by case, so "cpu" lands in the second. No
  // key appears twice, which the count after the loop relies on.
  const std::vector<Case> cases = {
      {"CPU", "temperature", SystemState::IDLE, 65, 75},
      {"CPU", "temperature", SystemState::GAMING, 85, 95},
      {"CPU", "temperature", SystemState::COMPILING, 85, 95},
      {"CPU", "temperature", SystemState::WORKING, 75, 85},
      {"CPU", "temperature", SystemState::INFECTED, 75, 85},
      {"CPU", "utilization", SystemState::IDLE, 30, 50},
      {"CPU", "utilization", SystemState::GAMING, 90, 100},
      {"CPU", "utilization", SystemState::STREAMING, 70, 90},
      // The analyses ask for these names, which the table does not know.
      {"CPU", "utilization_percent", SystemState::IDLE, 0, 0},
      {"Memory", "utilization_percent", SystemState::WORKING, 0, 0},
      {"CPU", "fan_speed", SystemState::IDLE, 0, 0},
      {"GPU", "temperature", SystemState::IDLE, 60, 70},
      {"GPU", "temperature", SystemState::GAMING, 85, 95},
      {"GPU", "temperature", SystemState::COMPILING, 75, 85},
      {"GPU", "temperature", SystemState::MAINTENANCE, 75, 85},
      {"GPU", "load_percent", SystemState::GAMING, 0, 0},
      {"Memory", "usage_percent", SystemState::IDLE, 80, 95},
      {"Memory", "usage_percent", SystemState::GAMING, 80, 95},
      {"Disk", "anything", SystemState::IDLE, 75, 90},
      {"cpu", "temperature", SystemState::IDLE, 75, 90},
  };
  ManualClock clock;
  AdaptiveThresholdManager manager(clock);
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.component) + "/" + c.metric + "/" + SystemStateName(c.state));
    const ThresholdSet set = manager.GetThreshold(c.component, c.metric, c.state);
    EXPECT_EQ(set.warning_threshold, c.warning);
    EXPECT_EQ(set.critical_threshold, c.critical);
    EXPECT_TRUE(set.learning);
    EXPECT_EQ(set.multiplier, 1.0);
    EXPECT_EQ(set.samples, 0);
    // Exact equality holds because the manual clock stands still between the lookup and this
    // check.
    EXPECT_EQ(set.last_adjusted, clock.SteadyNow());
  }
  // A lookup of an unseen key keeps the set it answers with, so 20 distinct keys leave 20 sets.
  EXPECT_EQ(manager.GetStatistics().total, static_cast<int>(cases.size()));
  EXPECT_EQ(manager.GetThreshold("CPU", "temperature", SystemState::IDLE).EffectiveWarningThreshold(), 65);
}

// Covers the values 0 to 7; a state added beyond them needs a higher bound. As unknown names read
// as IDLE, a name missing from the reverse lookup shows up for every state but IDLE itself.
TEST(AdaptiveThresholdDefaultsTest, StateNames) {
  for (int i = 0; i <= 7; ++i) {
    const auto state = static_cast<SystemState>(i);
    EXPECT_EQ(AdaptiveThresholdManager::StringToState(AdaptiveThresholdManager::StateToString(state)), state);
  }
  EXPECT_EQ(AdaptiveThresholdManager::StringToState("CUSTOM"), SystemState::IDLE);
  EXPECT_EQ(AdaptiveThresholdManager::StringToState("gaming"), SystemState::IDLE);
  EXPECT_STREQ(AdaptiveThresholdManager::StateToString(static_cast<SystemState>(12)), "UNKNOWN");
}

// Equal keys must hash alike, or a hash map would miss a stored set. Unequal keys are compared
// with == only, since their hashes may collide.
TEST(AdaptiveThresholdDefaultsTest, KeysDifferInEveryField) {
  ThresholdKeyHash hash;
  const ThresholdKey a{"CPU", "temperature", SystemState::IDLE};
  EXPECT_EQ(hash(a), hash(ThresholdKey{"CPU", "temperature", SystemState::IDLE}));
  // The extra parentheses keep the macro from splitting its argument at the commas inside the
  // braces.
  EXPECT_FALSE(a == (ThresholdKey{"CPU", "temperature", SystemState::GAMING}));
  EXPECT_FALSE(a == (ThresholdKey{"GPU", "temperature", SystemState::IDLE}));
  EXPECT_FALSE(a == (ThresholdKey{"CPU", "utilization", SystemState::IDLE}));
}

// Saves go through a write queue, so a test drains it before it reads the table or concludes that
// nothing was written.
class AdaptiveThresholdDbTest : public testing::CheDbTest {
 protected:
  // A failed ASSERT leaves only this helper; the test body goes on.
  void Exec(const std::string& sql) { ASSERT_TRUE(db()->ExecuteSQL(sql).success) << sql; }
  void Drain() { ASSERT_TRUE(queue()->WaitForDrain(10000)); }
  // Lines of the database log holding the fragment.
  long long DatabaseLogLines(const std::string& fragment) const {
    const std::string text = vantorix::testing::ReadFile(dir_.path() / "log" / "database.log");
    long long lines = 0;
    // Counts occurrences, which equals lines as long as no line holds the fragment twice.
    for (std::size_t at = text.find(fragment); at != std::string::npos; at = text.find(fragment, at + 1)) ++lines;
    return lines;
  }
  // Counts from the start of the log, so tests compare running totals, not the saves of one step.
  long long QueuedSaves() const { return DatabaseLogLines("Write requested by: CHE:SaveThreshold"); }
  // Gives warning, critical and samples as text, such as "75.0", "85.0", "0", or an empty vector
  // when there is no such row.
  std::vector<std::string> Row(const std::string& component, const std::string& metric, const std::string& state) {
    const auto rows = Rows(
        "SELECT warning_threshold, critical_threshold, samples_collected FROM che_adaptive_thresholds WHERE "
        "component_type = '" +
        component + "' AND metric_name = '" + metric + "' AND system_state = '" + state + "'");
    return rows.empty() ? std::vector<std::string>{} : rows[0];
  }

  ManualClock clock_;
};

TEST_F(AdaptiveThresholdDbTest, SeededRowsWinOverTheBuiltInTableAndNewKeysAreSaved) {
  AdaptiveThresholdManager manager(clock_);
  manager.Initialize(db());
  // The schema seeds 14 rows, the base for the totals in the tests below.
  EXPECT_EQ(manager.GetStatistics().total, 14);
  const ThresholdSet idle = manager.GetThreshold("CPU", "utilization", SystemState::IDLE);
  // The built-in table says 30 / 50 for this key, so 20 / 40 can only come from the seeded row.
  EXPECT_EQ(idle.warning_threshold, 20);
  EXPECT_EQ(idle.critical_threshold, 40);
  EXPECT_EQ(idle.last_adjusted, Clock::SteadyTime{});
  EXPECT_TRUE(idle.learning);

  const ThresholdSet compiling = manager.GetThreshold("GPU", "temperature", SystemState::COMPILING);
  EXPECT_EQ(compiling.warning_threshold, 75);
  Drain();
  // Draining first gives the empty row its meaning: a queued save would have landed by now.
  EXPECT_TRUE(Row("GPU", "temperature", "COMPILING").empty()) << "a default is kept, not saved at once";
  manager.SaveAllThresholds();
  Drain();
  EXPECT_EQ(Row("GPU", "temperature", "COMPILING"), (std::vector<std::string>{"75.0", "85.0", "0"}));
  // 14 seeded rows plus the new one: saving a loaded set updates its row and adds no second.
  EXPECT_EQ(Count("che_adaptive_thresholds"), 15);
  // Saving all queues one write per set, the unchanged seeded ones included.
  EXPECT_EQ(QueuedSaves(), 15);
  EXPECT_EQ(Scalar("SELECT last_adjusted FROM che_adaptive_thresholds WHERE system_state = 'COMPILING' AND "
                   "component_type = 'GPU'"),
            std::to_string(clock_.UnixSeconds()));
}

TEST_F(AdaptiveThresholdDbTest, StoredRowsLoadWithTheirFigures) {
  // The rows must be changed before the manager is initialized, since that is when it loads them.
  Exec(
      "UPDATE che_adaptive_thresholds SET samples_collected = 150, mean_value = 55.5, false_positive_count = 2, "
      "true_positive_count = 3, adjustment_count = 4 WHERE component_type = 'GPU' AND metric_name = 'temperature' "
      "AND system_state = 'WORKING'");
  Exec(
      "INSERT INTO che_adaptive_thresholds (component_type, metric_name, system_state, warning_threshold, "
      "critical_threshold) VALUES ('Disk', 'temperature', 'CUSTOM', 41, 52)");
  Exec(
      "INSERT INTO che_adaptive_thresholds (component_type, metric_name, system_state, warning_threshold, "
      "critical_threshold, percentile_95) VALUES ('Disk', 'read_speed', 'GAMING', NULL, NULL, NULL)");
  AdaptiveThresholdManager manager(clock_);
  manager.Initialize(db());
  const ThresholdSet working = manager.GetThreshold("GPU", "temperature", SystemState::WORKING);
  EXPECT_EQ(working.warning_threshold, 70);
  EXPECT_EQ(working.critical_threshold, 80);
  EXPECT_EQ(working.samples, 150);
  EXPECT_EQ(working.mean, 55.5);
  // 150 stored samples are enough to end the learning.
  EXPECT_FALSE(working.learning);
  EXPECT_EQ(working.multiplier, 1.0);
  const ThresholdSet custom = manager.GetThreshold("Disk", "temperature", SystemState::IDLE);
  EXPECT_EQ(custom.warning_threshold, 41) << "an unknown state name reads as IDLE";
  const ThresholdSet empty = manager.GetThreshold("Disk", "read_speed", SystemState::GAMING);
  EXPECT_EQ(empty.warning_threshold, 0) << "NULL reads as 0";
  EXPECT_EQ(empty.percentile_95, 0);

  const ThresholdStatistics stats = manager.GetStatistics();
  // 14 seeded rows plus the two inserted; the three lookups above found loaded sets and added
  // none.
  EXPECT_EQ(stats.total, 16);
  // Only the GPU row with 150 samples is stable, which leaves the other 15 learning.
  EXPECT_EQ(stats.stable, 1);
  EXPECT_EQ(stats.learning, 15);
  EXPECT_EQ(stats.adjustments, 4);
  EXPECT_EQ(stats.false_positives, 2);
  EXPECT_EQ(stats.true_positives, 3);
  EXPECT_EQ(stats.adjustments_by_component.at("GPU"), 4);
  EXPECT_EQ(stats.average_multiplier, 1.0);
}

TEST_F(AdaptiveThresholdDbTest, CloudPriorsApplyOnlyUsableFigures) {
  // The want fields are read only where applied is true; refused cases leave them at zero. A
  // figure of zero or less counts as not given: -1 / 5 with -3 samples keeps the default warning
  // 0, takes the critical 5 and stores 0 samples. A lone warning of 10 is held against the default
  // critical 0 and refused.
  struct Case {
    const char* name;
    const char* metric;  // a fresh key (CPU, metric, IDLE) each
    double warning, critical;
    int samples;
    bool applied;
    double want_warning, want_critical;
    int want_samples;
    bool want_learning;
  };
  // CPU temperature in IDLE defaults to 65 / 75; the other metrics of CPU to 0 / 0.
  const std::vector<Case> cases = {
      {"warning 0 keeps the default warning", "temperature", 0, 92, 0, true, 65, 92, 0, true},
      {"both given", "utilization", 40, 60, 0, true, 40, 60, 0, true},
      {"enough samples end the learning", "power", 10, 20, 250, true, 10, 20, 250, false},
      {"negative figures are not given", "clock", -1, 5, -3, true, 0, 5, 0, true},
      {"a NaN warning changes nothing", "nan_warning", kNaN, 92, 0, false, 0, 0, 0, false},
      {"a NaN critical changes nothing", "nan_critical", 50, kNaN, 0, false, 0, 0, 0, false},
      {"an infinite figure changes nothing", "inf", kInf, 92, 0, false, 0, 0, 0, false},
      {"a figure above 10^6 changes nothing", "huge", 50, 2e6, 0, false, 0, 0, 0, false},
      {"critical below warning changes nothing", "inverted", 90, 80, 0, false, 0, 0, 0, false},
      {"a lone warning above the stored critical changes nothing", "lone", 10, 0, 0, false, 0, 0, 0, false},
  };
  AdaptiveThresholdManager manager(clock_);
  manager.Initialize(db());
  int applied = 0;
  std::int64_t rejected = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Taken before the prior, to show that a refused one leaves no default set behind. The refused
    // branch must not call GetThreshold, which would add a set itself.
    const int sets = manager.GetStatistics().total;
    manager.ApplyCloudPrior("CPU", c.metric, SystemState::IDLE, c.warning, c.critical, c.samples);
    Drain();
    const auto row = Row("CPU", c.metric, "IDLE");
    if (c.applied) {
      ++applied;
      ASSERT_EQ(row.size(), 3u) << "one save queued";
      EXPECT_EQ(std::stod(row[0]), c.want_warning);
      EXPECT_EQ(std::stod(row[1]), c.want_critical);
      EXPECT_EQ(std::stoi(row[2]), c.want_samples);
      const ThresholdSet set = manager.GetThreshold("CPU", c.metric, SystemState::IDLE);
      EXPECT_EQ(set.learning, c.want_learning);
    } else {
      ++rejected;
      EXPECT_TRUE(row.empty());
      EXPECT_EQ(manager.GetStatistics().total, sets) << "no set was added";
    }
    // A running total, checked after each case, so an accepted prior that raised it would show
    // too.
    EXPECT_EQ(manager.RejectedPriorCount(), rejected);
  }
  // Each accepted prior queues its own save without SaveAllThresholds. The count is read while the
  // manager still lives, as its destructor saves every set again.
  EXPECT_EQ(QueuedSaves(), applied);
}

TEST_F(AdaptiveThresholdDbTest, ARefusedPriorLeavesAStoredSet) {
  AdaptiveThresholdManager manager(clock_);
  manager.Initialize(db());
  // The warning of 70 and the 500 samples are usable by themselves; the NaN critical must still
  // drop the prior whole, leaving 65 / 75 and 0 samples.
  manager.ApplyCloudPrior("CPU", "temperature", SystemState::IDLE, 70, kNaN, 500);
  manager.ApplyCloudPrior("CPU", "temperature", SystemState::IDLE, 80, 0, 500);  // 80 > the stored 75
  const ThresholdSet set = manager.GetThreshold("CPU", "temperature", SystemState::IDLE);
  EXPECT_EQ(set.warning_threshold, 65);
  EXPECT_EQ(set.critical_threshold, 75);
  EXPECT_EQ(set.samples, 0);
  EXPECT_EQ(manager.RejectedPriorCount(), 2);
  // An empty component and a name of 257 characters are refused, raising the count from 2 to 4;
  // 256 characters still pass, which fixes the limit.
  manager.ApplyCloudPrior("", "temperature", SystemState::IDLE, 50, 60, 0);
  manager.ApplyCloudPrior("CPU", std::string(257, 'x'), SystemState::IDLE, 50, 60, 0);
  EXPECT_EQ(manager.RejectedPriorCount(), 4);
  manager.ApplyCloudPrior("CPU", std::string(256, 'x'), SystemState::IDLE, 50, 60, 0);
  EXPECT_EQ(manager.RejectedPriorCount(), 4);
  EXPECT_EQ(manager.GetStatistics().total, 15) << "the seeded sets and the one long name";
}

// Initialize is never called, so the manager has no database handler. The inner block ends its
// life before the drain, so a save from the destructor would be counted as well.
TEST_F(AdaptiveThresholdDbTest, WithoutAHandlerNothingIsLoadedOrSaved) {
  {
    AdaptiveThresholdManager manager(clock_);
    manager.LoadThresholds();
    EXPECT_EQ(manager.GetStatistics().total, 0);
    // These lookups give the save and the destructor sets they could write.
    manager.GetThreshold("CPU", "temperature", SystemState::IDLE);
    manager.GetThreshold("GPU", "temperature", SystemState::IDLE);
    manager.GetThreshold("Disk", "temperature", SystemState::IDLE);
    manager.SaveAllThresholds();
    manager.ApplyCloudPrior("Fan", "speed", SystemState::IDLE, 10, 20, 0);
  }
  Drain();
  EXPECT_EQ(QueuedSaves(), 0);
  EXPECT_EQ(Count("che_adaptive_thresholds WHERE component_type = 'Fan'"), 0);
}

TEST_F(AdaptiveThresholdDbTest, DestructionSavesWhileTheQueueRunsAndNotAfter) {
  {
    AdaptiveThresholdManager manager(clock_);
    manager.Initialize(db());
    manager.GetThreshold("GPU", "temperature", SystemState::COMPILING);
  }
  Drain();
  // The default reached the table through the destructor alone; no save was asked for.
  EXPECT_EQ(Row("GPU", "temperature", "COMPILING"), (std::vector<std::string>{"75.0", "85.0", "0"}));
  EXPECT_EQ(QueuedSaves(), 15);

  // Held by pointer so that it can be destroyed after the queue has stopped. By then it has loaded
  // 15 sets, yet its destructor must not try to queue them: the count stays at 15 and the log
  // holds no refused write.
  auto late = std::make_unique<AdaptiveThresholdManager>(clock_);
  late->Initialize(db());
  queue()->Stop();
  late.reset();
  EXPECT_EQ(QueuedSaves(), 15);
  EXPECT_EQ(DatabaseLogLines("Cannot enqueue"), 0);
}

}  // namespace
}  // namespace Vantorix::CHE
